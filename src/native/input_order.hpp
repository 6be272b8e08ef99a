// The threaded road in the input's order: each builder prints, as it
// inserts its lines, the prefixes one thread would print for them, with the
// number of the line that made each; the upper trie's prefixes come from
// its keys, which reach it in input order too. Once every builder has
// passed a chunk, its prints are merged by line (a line's upper prefixes
// before its subtree's: they are shallower) in parts, each a range of the
// chunk's lines, which the builders take between their chunks and the
// calling thread takes too while it waits; the calling thread writes the
// parts in order, chunk after chunk. Merged on the calling thread alone,
// the merge was most of that thread's work beside its writes; merged by
// the last builder past a chunk, which is the slowest, it held up every
// chunk after it. A bounded window of chunks is printed ahead of the writes. Knows
// nothing of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "first_mentions.hpp"
#include "line_routing.hpp"
#include "path_trie.hpp"
#include "subtree_building.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// What one builder printed for one chunk: the lines, each followed by the
// separator, and, for each input line that printed any, its number and
// where its lines end; or, when only counted, how many.
class alignas(cache_line) Printed {
public:
    void add(std::uint32_t line, std::string_view text, char separator) {
        bytes.append(text);
        bytes.push_back(separator);
        if (runs.empty() || runs.back().line != line) runs.push_back({line, 0});
        runs.back().end = bytes.size();
        ++count;
    }
    void add_counted() noexcept { ++count; }

    struct Run {
        std::uint32_t line;
        std::size_t end;
    };
    const std::vector<Run>& line_runs() const noexcept { return runs; }
    std::string_view text() const noexcept { return bytes; }
    std::uint64_t line_count() const noexcept { return count; }

    void release() noexcept {
        std::string().swap(bytes);
        std::vector<Run>().swap(runs);
        count = 0;
    }

    // The room is kept for the next chunk, unless it grew past most_kept:
    // every builder has a Printed in every slot, and each kept the room of
    // the most it ever printed for one chunk, which on a sorted listing
    // (nearly every chunk's prints one builder's) was every slot's whole
    // chunk on every builder.
    void clear(std::size_t most_kept) noexcept {
        if (bytes.capacity() > most_kept) {
            std::string().swap(bytes);
            std::vector<Run>().swap(runs);
        }
        bytes.clear();
        runs.clear();
        count = 0;
    }

private:
    std::string bytes;
    std::vector<Run> runs;
    std::uint64_t count = 0;
};

// Where a builder's prints for the line it is inserting go.
struct alignas(cache_line) PrintInto {
    Printed* into = nullptr;
    std::uint32_t line = 0;
    char separator = '\n';
    bool counting = false;

    void operator()(std::string_view text) {
        if (counting) {
            into->add_counted();
        } else {
            into->add(line, text, separator);
        }
    }
};

// A part of a chunk's prints merged: the lines of a range of the chunk's
// input lines, merged by whichever thread claimed it.
struct alignas(cache_line) MergedPart {
    std::string bytes;
    std::atomic<bool> done{false};
};

// One chunk's prints, by builder and the upper trie's; a slot of a ring
// the window of chunks goes round. What the builders read at every line
// (where their prints go) is a cache line apart from what the mergers
// write, and from the slot next to it.
struct alignas(cache_line) PrintSlot {
    std::vector<Printed> by_thread;
    Printed upper;
    std::vector<std::uint32_t> thread_of_line;  // the routing's, taken with them
    std::unique_ptr<MergedPart[]> parts;
    std::size_t part_count = 0;
    std::uint32_t lines = 0;  // the chunk's input lines, set before passed_for
    alignas(cache_line) std::atomic<std::size_t> passed_for{0};  // the chunk's place and one, once every builder passed it
    // Which part is claimed next, as (place << part_bits) | part: a claim
    // made on a word read for another place (the slot since written and
    // taken again) fails.
    std::atomic<std::uint64_t> next_claim{0};

    static constexpr unsigned part_bits = 8;

    static constexpr std::uint64_t claim_word(std::size_t place, std::size_t part) noexcept {
        return (static_cast<std::uint64_t>(place) << part_bits) | part;
    }

    std::uint64_t line_count() const noexcept {
        std::uint64_t lines = upper.line_count();
        for (const Printed& printed : by_thread) lines += printed.line_count();
        return lines;
    }

    void clear(std::size_t most_kept) noexcept {
        upper.clear(most_kept);
        for (Printed& printed : by_thread) printed.clear(most_kept);
        for (std::size_t part = 0; part < part_count; ++part) parts[part].done.store(false, std::memory_order_relaxed);
    }

    // A part not yet claimed, claimed; part_count if none is left.
    std::size_t claim() noexcept {
        std::uint64_t word = next_claim.load(std::memory_order_acquire);
        while ((word & part_mask) < part_count) {
            if (next_claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) return word & part_mask;
        }
        return part_count;
    }

    bool any_to_claim() const noexcept {
        return (next_claim.load(std::memory_order_acquire) & part_mask) < part_count;
    }

    // The slot's prints for the chunk at place are all in: its parts open
    // to claims.
    void open(std::size_t place, RoutedChunk& routes) noexcept {
        lines = routes.lines;
        thread_of_line.swap(routes.thread_of_line);
        next_claim.store(claim_word(place, 0), std::memory_order_release);
        passed_for.store(place + 1, std::memory_order_release);
    }

    // The prints of the part's lines merged by line number onto merged,
    // the upper trie's first within a line: a line's own are the upper
    // trie's and those of the one thread that built its task.
    void merge_part(std::size_t part, std::string& merged) const {
        const auto from_line = static_cast<std::uint32_t>(std::uint64_t{lines} * part / part_count);
        const auto to_line = static_cast<std::uint32_t>(std::uint64_t{lines} * (part + 1) / part_count);
        struct Cursor {
            const Printed::Run* run = nullptr;
            const Printed::Run* end = nullptr;
            const char* text = nullptr;
            std::size_t from = 0;  // bytes of its text already merged

            bool at(std::uint32_t line) const noexcept { return run != end && run->line == line; }
            void take(std::string& merged) noexcept {
                merged.append(text + from, run->end - from);
                from = run->end;
                ++run;
            }
        };
        std::size_t bytes = 0;
        auto cursor_of = [&](const Printed& printed) {
            const std::vector<Printed::Run>& runs = printed.line_runs();
            auto at_line = [&](std::uint32_t line) {
                return std::ranges::lower_bound(runs, line, {}, &Printed::Run::line);
            };
            const auto first = at_line(from_line);
            const auto last = at_line(to_line);
            Cursor made;
            if (first == last) return made;
            made.from = first == runs.begin() ? 0 : std::prev(first)->end;
            made.run = &*first;
            made.end = made.run + (last - first);
            made.text = printed.text().data();
            bytes += std::prev(last)->end - made.from;
            return made;
        };
        Cursor upper_cursor = cursor_of(upper);
        std::vector<Cursor> cursors;
        cursors.reserve(by_thread.size());
        for (const Printed& printed : by_thread) cursors.push_back(cursor_of(printed));
        merged.reserve(merged.size() + bytes);
        for (std::uint32_t line = from_line; line < to_line; ++line) {
            if (upper_cursor.at(line)) upper_cursor.take(merged);
            const std::uint32_t thread = thread_of_line[line];
            if (thread == RoutedChunk::no_thread) continue;
            Cursor& cursor = cursors[thread];
            if (cursor.at(line)) cursor.take(merged);
        }
    }

private:
    static constexpr std::uint64_t part_mask = (std::uint64_t{1} << part_bits) - 1;
};

// The builds' inserts for the input's order, and the window the calling
// thread writes from: a builder takes a chunk only once the chunk as many
// places back is written, so that no more than window chunks' prints are
// ever held; before it takes one, and while it waits for room, it merges
// what parts of the passed chunks are still to merge.
class PrintsInOrder {
public:
    static constexpr bool merges_by_line = true;

    // A chunk's merge in as many parts as there are threads, so that each
    // builder's share is small beside a chunk's build.
    static constexpr std::size_t most_parts = 128;

    // most_kept: the room each builder's prints for a chunk keep for the next.
    PrintsInOrder(BuiltTries& tries, const BuildAssignment& assignment, bool directories, bool counting,
                  char separator, std::size_t window, std::size_t most_kept)
        : slots(std::max<std::size_t>(window, 1)), counting(counting), most_kept(most_kept) {
        const std::size_t threads = assignment.tasks_of.size();
        into_by_thread.assign(threads, PrintInto{nullptr, 0, separator, counting});
        into_upper = PrintInto{nullptr, 0, separator, counting};
        static_assert(most_parts < (std::size_t{1} << PrintSlot::part_bits));
        const std::size_t parts = counting ? 0 : std::clamp<std::size_t>(threads, 1, most_parts);
        for (PrintSlot& slot : slots) {
            slot.by_thread.resize(threads);
            slot.parts = std::make_unique<MergedPart[]>(parts);
            slot.part_count = parts;
            slot.next_claim.store(PrintSlot::claim_word(0, parts), std::memory_order_relaxed);  // none open
        }
        std::vector<std::size_t> thread_of(tries.tasks.size(), 0);
        for (std::size_t thread = 0; thread < threads; ++thread) {
            for (const std::uint32_t task : assignment.tasks_of[thread]) thread_of[task] = thread;
        }
        by_task.reserve(tries.tasks.size());
        for (std::size_t task = 0; task < tries.tasks.size(); ++task) {
            by_task.emplace_back(tries.tasks[task].trie, directories, into_by_thread[thread_of[task]]);
        }
        upper_mentions = std::make_unique<FirstMentions<PrintInto>>(tries.upper, directories, into_upper);
    }

    void wait_turn(std::size_t place, JobState& state) {
        while (merge_some(state)) {
        }
        while (place >= slots.size() && place >= written.load(std::memory_order_acquire) + slots.size()) {
            if (merge_some(state)) continue;
            state.wait_until([&] {
                return place < written.load(std::memory_order_acquire) + slots.size() || any_to_merge();
            });
        }
    }

    // A line of a task: what it makes at or above its cut point, the
    // upper trie prints.
    void task(std::size_t thread, quorvane::PathTrie&, std::uint32_t task, std::string_view text, std::size_t place,
              const LineRef& line) {
        PrintInto& into = into_by_thread[thread];
        into.into = &slot(place).by_thread[thread];
        into.line = line.line;
        by_task[task].mentions.take(line.cut(text), line.key_length);
    }

    // A key: only a line that ends above every cut point is a path of its
    // own there, which may name a directory.
    void upper(quorvane::PathTrie&, std::string_view key, std::size_t place, const LineRef& ref) {
        into_upper.into = &slot(place).upper;
        into_upper.line = ref.line;
        const bool whole = ref.whole_line != 0;
        upper_mentions->take({key, whole && ref.names_directory != 0, whole && ref.at_limit != 0});
    }

    // Every builder has passed the chunk: its parts are open to merge. The
    // queue's release of the chunk, which follows, wakes whoever waits.
    void chunk_done(std::size_t place, RoutedChunk& routes) noexcept { slot(place).open(place, routes); }

    // One part of the oldest chunks' merges, if any is left to claim; the
    // calling thread woken if it waits for that chunk.
    bool merge_some(JobState& state) {
        const std::size_t oldest = written.load(std::memory_order_acquire);
        for (std::size_t place = oldest; place < oldest + slots.size(); ++place) {
            PrintSlot& at = slot(place);
            if (!at.any_to_claim()) continue;
            const std::size_t part = at.claim();
            if (part == at.part_count) continue;
            at.merge_part(part, at.parts[part].bytes);
            // Both sides' orders sequential, so that this look and the
            // writer's look at done cannot both miss.
            at.parts[part].done.store(true, std::memory_order_seq_cst);
            if (at.passed_for.load(std::memory_order_relaxed) == written.load(std::memory_order_seq_cst) + 1) {
                state.wake_all();
            }
            return true;
        }
        return false;
    }

    // What the thread of that index (of so many) printed into, and its
    // share of the merged parts and the slots' line threads, given back:
    // together, a few times what a chunk prints for each place of the
    // window.
    void free_of(std::size_t thread, std::size_t threads) noexcept {
        for (std::size_t place = thread; place < slots.size(); place += threads) {
            std::vector<std::uint32_t>().swap(slots[place].thread_of_line);
        }
        for (PrintSlot& at : slots) {
            if (thread < at.by_thread.size()) at.by_thread[thread].release();
            for (std::size_t part = thread; part < at.part_count; part += threads) {
                std::string().swap(at.parts[part].bytes);
            }
        }
    }

    // The writer's side, on the calling thread.
    bool passed(std::size_t place) const noexcept {
        return slots[place % slots.size()].passed_for.load(std::memory_order_acquire) == place + 1;
    }
    PrintSlot& slot(std::size_t place) noexcept { return slots[place % slots.size()]; }
    const PrintSlot& slot(std::size_t place) const noexcept { return slots[place % slots.size()]; }
    bool only_counted() const noexcept { return counting; }
    std::size_t kept_room() const noexcept { return most_kept; }
    void written_up_to(std::size_t places, JobState& state) {
        written.store(places, std::memory_order_seq_cst);
        state.wake_all();
    }

private:
    bool any_to_merge() const noexcept {
        return std::ranges::any_of(slots, [](const PrintSlot& at) { return at.any_to_claim(); });
    }

    std::vector<PrintSlot> slots;
    bool counting;
    std::size_t most_kept;
    std::vector<PrintInto> into_by_thread;
    PrintInto into_upper;
    struct alignas(cache_line) TaskMentions {
        TaskMentions(quorvane::PathTrie& trie, bool directories, PrintInto& into) : mentions(trie, directories, into) {}
        FirstMentions<PrintInto> mentions;
    };
    std::vector<TaskMentions> by_task;
    std::unique_ptr<FirstMentions<PrintInto>> upper_mentions;
    alignas(cache_line) std::atomic<std::size_t> written{0};  // chunks written, the oldest first
};

// The calling thread's writes: each chunk's merged parts in order once
// every builder has passed it, chunk after chunk, merging a part itself
// when one is still to claim; the chunk's room given back once its parts
// are out. The progress line counts the lines read, as one thread's does
// in this order.
template <typename Out>
struct PrintWriter {
    PrintWriter(PrintsInOrder& prints, Out& out, JobState& state) noexcept : prints(prints), out(out), state(state) {}

    PrintsInOrder& prints;
    Out& out;
    JobState& state;
    std::size_t next = 0;
    std::size_t part = 0;  // of the chunk at next, the first not yet written
    std::uint64_t printed = 0;

    bool ready() const noexcept {
        if (!prints.passed(next)) return false;
        const PrintSlot& slot = prints.slot(next);
        return part == slot.part_count || slot.parts[part].done.load(std::memory_order_seq_cst) ||
               slot.any_to_claim();
    }

    void step() {
        while (prints.passed(next)) {
            PrintSlot& slot = prints.slot(next);
            while (part < slot.part_count) {
                MergedPart& at = slot.parts[part];
                if (at.done.load(std::memory_order_seq_cst)) {
                    if (!at.bytes.empty()) out.write(at.bytes);
                    // Not kept for the slot's next chunk: kept, every slot's
                    // parts held a chunk's prints again beside its own.
                    std::string().swap(at.bytes);
                    ++part;
                    continue;
                }
                // Merged elsewhere meanwhile: its merger wakes this thread.
                const std::size_t claimed = slot.claim();
                if (claimed == slot.part_count) return;
                slot.merge_part(claimed, slot.parts[claimed].bytes);
                slot.parts[claimed].done.store(true, std::memory_order_seq_cst);
            }
            printed += slot.line_count();
            slot.clear(prints.kept_room());
            part = 0;
            ++next;
            prints.written_up_to(next, state);
        }
    }
};

// Two parts of the calling thread's work taken in turn: the writes first,
// which give the builders room.
template <typename First, typename Second>
struct BothParts {
    First& first;
    Second& second;
    bool ready() const { return first.ready() || second.ready(); }
    void step() {
        first.step();
        second.step();
    }
};

}  // namespace pathtrie_native
