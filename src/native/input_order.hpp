// The threaded road in the input's order: each builder prints, as it
// inserts its lines, the prefixes one thread would print for them, with the
// number of the line that made each; the upper trie's prefixes come from
// its keys, which reach it in input order too. Once every builder has
// passed a chunk, the calling thread merges that chunk's prints by line (a
// line's upper prefixes before its subtree's: they are shallower) and
// writes them, chunk after chunk: the last builder past a chunk is the
// slowest, and merging there would hold up every chunk after it. A bounded
// window of chunks is printed ahead of the writes. Knows nothing of Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
class Printed {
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
struct PrintInto {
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

// One chunk's prints, by builder and the upper trie's; a slot of a ring
// the window of chunks goes round.
struct PrintSlot {
    std::vector<Printed> by_thread;
    Printed upper;
    std::atomic<std::size_t> passed_for{0};  // the chunk's place and one, once every builder passed it

    std::uint64_t line_count() const noexcept {
        std::uint64_t lines = upper.line_count();
        for (const Printed& printed : by_thread) lines += printed.line_count();
        return lines;
    }

    void clear(std::size_t most_kept) noexcept {
        upper.clear(most_kept);
        for (Printed& printed : by_thread) printed.clear(most_kept);
    }

    // The prints merged by line number onto merged, the upper trie's first
    // within a line.
    void merge(std::string& merged) const {
        struct Cursor {
            const Printed* printed;
            std::size_t run = 0;
            std::size_t from = 0;  // bytes of its text already merged
            std::uint32_t line() const noexcept { return printed->line_runs()[run].line; }
        };
        std::vector<Cursor> cursors;
        if (!upper.line_runs().empty()) cursors.push_back({&upper});
        for (const Printed& printed : by_thread) {
            if (!printed.line_runs().empty()) cursors.push_back({&printed});
        }
        while (!cursors.empty()) {
            // The upper trie's cursor is the first: it wins a tie.
            std::size_t lowest = 0;
            for (std::size_t at = 1; at < cursors.size(); ++at) {
                if (cursors[at].line() < cursors[lowest].line()) lowest = at;
            }
            Cursor& cursor = cursors[lowest];
            const std::size_t end = cursor.printed->line_runs()[cursor.run].end;
            merged.append(cursor.printed->text().substr(cursor.from, end - cursor.from));
            cursor.from = end;
            if (++cursor.run == cursor.printed->line_runs().size()) {
                cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(lowest));
            }
        }
    }
};

// The builds' inserts for the input's order, and the window the calling
// thread writes from: a builder takes a chunk only once the chunk as many
// places back is written, so that no more than window chunks' prints are
// ever held.
class PrintsInOrder {
public:
    static constexpr bool in_line_order = true;

    // most_kept: the room each builder's prints for a chunk keep for the next.
    PrintsInOrder(BuiltTries& tries, const BuildAssignment& assignment, bool directories, bool counting,
                  char separator, std::size_t window, std::size_t most_kept)
        : slots(std::max<std::size_t>(window, 1)), counting(counting), most_kept(most_kept) {
        const std::size_t threads = assignment.tasks_of.size();
        into_by_thread.assign(threads, PrintInto{nullptr, 0, separator, counting});
        into_upper = PrintInto{nullptr, 0, separator, counting};
        for (PrintSlot& slot : slots) slot.by_thread.resize(threads);
        std::vector<std::size_t> thread_of(tries.tasks.size(), 0);
        for (std::size_t thread = 0; thread < threads; ++thread) {
            for (const std::uint32_t task : assignment.tasks_of[thread]) thread_of[task] = thread;
        }
        by_task.reserve(tries.tasks.size());
        for (std::size_t task = 0; task < tries.tasks.size(); ++task) {
            by_task.emplace_back(tries.tasks[task], directories, into_by_thread[thread_of[task]]);
        }
        upper_mentions = std::make_unique<FirstMentions<PrintInto>>(tries.upper, directories, into_upper);
    }

    void wait_turn(std::size_t place, JobState& state) const {
        if (place < slots.size()) return;
        state.wait_until([&] { return place < written.load(std::memory_order_acquire) + slots.size(); });
    }

    // A line of a task: what it makes at or above its cut point, the
    // upper trie prints.
    void task(std::size_t thread, quorvane::PathTrie&, std::uint32_t task, std::string_view text, std::size_t place,
              const LineRef& line) {
        PrintInto& into = into_by_thread[thread];
        into.into = &slot(place).by_thread[thread];
        into.line = line.line;
        by_task[task].take(line.cut(text), line.key_length);
    }

    // A key: only a line that ends above every cut point is a path of its
    // own there, which may name a directory.
    void upper(quorvane::PathTrie&, std::string_view key, std::size_t place, const LineRef& ref) {
        into_upper.into = &slot(place).upper;
        into_upper.line = ref.line;
        const bool whole = ref.whole_line != 0;
        upper_mentions->take({key, whole && ref.names_directory != 0, whole && ref.at_limit != 0});
    }

    void chunk_done(std::size_t place) noexcept {
        slot(place).passed_for.store(place + 1, std::memory_order_release);
    }

    // The writer's side, on the calling thread.
    bool passed(std::size_t place) const noexcept {
        return slots[place % slots.size()].passed_for.load(std::memory_order_acquire) == place + 1;
    }
    PrintSlot& slot(std::size_t place) noexcept { return slots[place % slots.size()]; }
    bool only_counted() const noexcept { return counting; }
    std::size_t kept_room() const noexcept { return most_kept; }
    void written_up_to(std::size_t places, JobState& state) {
        written.store(places, std::memory_order_release);
        state.wake_all();
    }

private:
    std::vector<PrintSlot> slots;
    bool counting;
    std::size_t most_kept;
    std::vector<PrintInto> into_by_thread;
    PrintInto into_upper;
    std::vector<FirstMentions<PrintInto>> by_task;
    std::unique_ptr<FirstMentions<PrintInto>> upper_mentions;
    std::atomic<std::size_t> written{0};  // chunks written, the oldest first
};

// The calling thread's writes: each chunk's prints merged once every
// builder has passed it, in chunk order, its room given back as it goes.
// The progress line counts the lines read, as one thread's does in this
// order.
template <typename Out>
struct PrintWriter {
    PrintWriter(PrintsInOrder& prints, Out& out, JobState& state) noexcept : prints(prints), out(out), state(state) {}

    PrintsInOrder& prints;
    Out& out;
    JobState& state;
    std::size_t next = 0;
    std::uint64_t printed = 0;
    std::string merged;  // one chunk's, the room kept for the next

    bool ready() const noexcept { return prints.passed(next); }
    void step() {
        while (ready()) {
            PrintSlot& slot = prints.slot(next);
            printed += slot.line_count();
            if (!prints.only_counted()) slot.merge(merged);
            slot.clear(prints.kept_room());
            ++next;
            prints.written_up_to(next, state);
            if (!merged.empty()) out.write(merged);
            merged.clear();
            if (merged.capacity() > merged_kept) std::string().swap(merged);
        }
    }

    static constexpr std::size_t merged_kept = std::size_t{16} << 20;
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
