// The threaded road's listing in the trie's order or in byte order: the
// upper trie walked in that order, and where a cut point stands, its
// subtree's listing spliced in, rendered by the workers into buffers, a
// bounded window of them ahead of the calling thread, which writes them in
// order. Knows nothing of Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cut_plan.hpp"
#include "directory_marks.hpp"
#include "line_routing.hpp"
#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "sorted_listing.hpp"
#include "subtree_building.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// Lines rendered for writing in one piece, each followed by the
// separator; where each ends is kept too when asked for, for a caller
// that takes them one by one (a line may hold the separator's byte).
class LineBlock {
public:
    LineBlock(char separator, bool keep_ends) noexcept : separator(separator), keep_ends(keep_ends) {}

    // prefix and name joined as a walk joins them: a "/" between unless
    // prefix is empty or is the root's "/".
    void line(std::string_view prefix, std::string_view rest) {
        text.append(prefix);
        if (!prefix.empty() && prefix.back() != '/') text.push_back('/');
        text.append(rest);
        close_line();
    }

    void line(std::string_view whole) {
        text.append(whole);
        close_line();
    }

    // Another block's lines after these.
    void append(const LineBlock& other) {
        if (keep_ends) {
            const auto shift = static_cast<std::uint32_t>(text.size());
            for (const std::uint32_t end : other.ends) ends.push_back(end + shift);
        }
        text.append(other.text);
        lines += other.lines;
    }

    std::string_view bytes() const noexcept { return text; }
    std::uint64_t line_count() const noexcept { return lines; }
    std::size_t room() const noexcept { return text.capacity(); }

    // Each line, without its separator.
    template <typename Each>
    void for_each_line(Each&& each) const {
        std::size_t start = 0;
        for (const std::uint32_t end : ends) {
            each(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
    }

    void reserve(std::size_t bytes) { text.reserve(bytes); }

    // The room too: an assignment of nothing would keep it.
    void release() noexcept {
        std::string().swap(text);
        std::vector<std::uint32_t>().swap(ends);
        lines = 0;
    }

    // Emptied for the next piece, its room kept unless it grew past
    // most_kept: grown again from nothing, a buffer takes fresh mappings
    // and their page faults for every piece, and the unmapping of the old
    // ones stops every thread of the process at once.
    void reuse(std::size_t most_kept) noexcept {
        if (text.capacity() > most_kept) {
            release();
            return;
        }
        text.clear();
        ends.clear();
        lines = 0;
    }

private:
    void close_line() {
        if (keep_ends) ends.push_back(static_cast<std::uint32_t>(text.size()));
        text.push_back(separator);
        ++lines;
    }

    char separator;
    bool keep_ends;
    std::string text;
    std::vector<std::uint32_t> ends;
    std::uint64_t lines = 0;
};

// The cut points found in the tasks' tries: for each upper-trie node that
// is one, the node in its task's trie whose subtree it stands for, and
// which of that trie's nodes are listed; and how many nodes all those
// subtrees hold below their cut points.
struct CutTable {
    struct Cut {
        const quorvane::PathTrieNode* subtree;
        ListedNodes listed;
    };
    std::unordered_map<const quorvane::PathTrieNode*, Cut> cut_of;
    std::size_t nodes_below = 0;

    const Cut* cut(const quorvane::PathTrieNode& upper) const {
        const auto found = cut_of.find(&upper);
        return found == cut_of.end() ? nullptr : &found->second;
    }
};

// The child of node named name; it is there, since every key that led to
// a cut point went into the upper trie too.
inline const quorvane::PathTrieNode* child_named(const quorvane::PathTrieNode& node, std::string_view name) {
    if (!node.has_children()) return nullptr;
    const auto found = node.children().find(name);
    return found == node.children().end() ? nullptr : &found->second;
}

// The cut points below one task's trie: each with its upper-trie node, and
// how many nodes the task holds below them.
struct TaskCuts {
    std::vector<std::pair<const quorvane::PathTrieNode*, CutTable::Cut>> found;
    std::size_t nodes_below = 0;
};

// Walks a task's trie through the plan's opened directories, which the
// upper trie holds too, to the cut points below them.
inline void find_task_cuts(const CutPlan& plan, const quorvane::PathTrie& task, const quorvane::PathTrie& upper,
                           const ListedNodes& listed, TaskCuts& cuts) {
    struct At {
        const quorvane::PathTrieNode* task;
        const quorvane::PathTrieNode* upper;
        std::uint32_t opened;
    };
    std::size_t above = 0;
    std::vector<At> stack{{&task.root_node(), &upper.root_node(), 0}};
    while (!stack.empty()) {
        const At at = stack.back();
        stack.pop_back();
        if (!at.task->has_children()) continue;
        const CutPlan::Opened& opened = plan.opened_nodes()[at.opened];
        for (const quorvane::ChildEntry& entry : at.task->children()) {
            ++above;
            const std::string_view name = quorvane::child_name(entry);
            const quorvane::PathTrieNode* upper_child = child_named(*at.upper, name);
            if (upper_child == nullptr) continue;  // cannot happen: see child_named
            if (const auto deeper = opened.opened.find(name); deeper != opened.opened.end()) {
                stack.push_back({&quorvane::child_node(entry), upper_child, deeper->second});
            } else {
                cuts.found.emplace_back(upper_child, CutTable::Cut{&quorvane::child_node(entry), listed});
            }
        }
    }
    cuts.nodes_below += task.size() - above;
}

// The cut points of every task, each thread walking its own tasks' tries
// (read only, as is the upper trie): on one thread this walk held up the
// listing of a sorted archive listing for a tenth of a second.
template <typename Pause>
CutTable find_cuts(const CutPlan& plan, const BuiltTries& tries, const BuildAssignment& assignment, JobState& state,
                   Pause& pause) {
    std::vector<TaskCuts> by_thread(assignment.tasks_of.size());
    auto walk = [&](std::size_t thread) {
        for (const std::uint32_t task : assignment.tasks_of[thread]) {
            state.throw_if_stopping();
            const ListedNodes listed =
                tries.named_in_tasks.empty() ? ListedNodes() : ListedNodes(tries.named_in_tasks[task]);
            find_task_cuts(plan, tries.tasks[task].trie, tries.upper, listed, by_thread[thread]);
        }
    };
    run_on_threads(state, by_thread.size(), walk, pause);
    CutTable table;
    std::size_t count = 0;
    for (const TaskCuts& cuts : by_thread) count += cuts.found.size();
    table.cut_of.reserve(count);
    for (const TaskCuts& cuts : by_thread) {
        table.cut_of.insert(cuts.found.begin(), cuts.found.end());
        table.nodes_below += cuts.nodes_below;
    }
    return table;
}

// The listing cut into pieces: each the upper lines before a cut point's
// subtree, then that subtree (none in the last piece).
struct ListingPiece {
    explicit ListingPiece(char separator, bool keep_ends) : upper(separator, keep_ends) {}
    LineBlock upper;
    const quorvane::PathTrieNode* subtree = nullptr;
    ListedNodes listed;  // which of the subtree's nodes are printed
    std::string prefix;  // the cut point's path, which every line of its subtree starts with
};

enum class SplicedOrder { trie, sorted };

// Walks the upper trie in the order asked, its lines into the pieces, a
// new piece at each cut point whose subtree holds anything. Of the upper
// trie's nodes those listed_above says are printed, and a cut point as its
// task's trie says of its own node there.
class PieceCollector {
public:
    PieceCollector(const CutTable& cuts, char separator, bool keep_ends, ListedNodes listed_above = {})
        : cuts(cuts), separator(separator), keep_ends(keep_ends), listed_above(listed_above) {
        pieces.emplace_back(separator, keep_ends);
    }

    std::vector<ListingPiece> collect(const quorvane::PathTrie& upper, SplicedOrder order, const JobState& state) {
        if (order == SplicedOrder::sorted) {
            struct Splice {
                PieceCollector& collector;
                bool holds(const quorvane::PathTrieNode& node) const { return collector.held_below(node) != nullptr; }
                void at(const quorvane::PathTrieNode& node, std::string_view path) const {
                    collector.cut_at(*collector.held_below(node), path);
                }
            };
            struct Listed {
                const PieceCollector& collector;
                bool operator()(const quorvane::PathTrieNode& node) const { return collector.listed(node); }
            };
            auto line = [&](std::string_view path) { pieces.back().upper.line(path); };
            auto pause = [&] { state.throw_if_stopping(); };
            SortedListing().run_from(upper.root_node(), line, pause, Splice{*this}, Listed{*this});
        } else {
            walk_in_trie_order(upper.root_node(), state);
        }
        return std::move(pieces);
    }

private:
    const CutTable::Cut* held_below(const quorvane::PathTrieNode& upper) const {
        const CutTable::Cut* cut = cuts.cut(upper);
        return cut != nullptr && cut->subtree->has_children() ? cut : nullptr;
    }

    bool listed(const quorvane::PathTrieNode& upper) const {
        if (listed_above.every()) return true;
        if (const CutTable::Cut* cut = cuts.cut(upper)) return cut->listed(*cut->subtree);
        return listed_above(upper);
    }

    void cut_at(const CutTable::Cut& cut, std::string_view path) {
        pieces.back().subtree = cut.subtree;
        pieces.back().listed = cut.listed;
        pieces.back().prefix.assign(path);
        pieces.emplace_back(separator, keep_ends);
    }

    // Pre-order, siblings in the map's order, as the core's walk lists.
    void walk_in_trie_order(const quorvane::PathTrieNode& root, const JobState& state) {
        struct Frame {
            quorvane::ChildMap::const_iterator next;
            quorvane::ChildMap::const_iterator end;
            std::size_t prefix_length;
        };
        if (!root.has_children()) return;
        quorvane::PathBuffer path;
        std::vector<Frame> stack{{root.children().begin(), root.children().end(), 0}};
        std::uint32_t steps = 0;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.end) {
                stack.pop_back();
                continue;
            }
            if ((++steps & check_every) == 0) state.throw_if_stopping();
            const quorvane::ChildEntry& entry = *frame.next++;
            path.cut(frame.prefix_length);
            path.join(quorvane::child_name(entry));
            const quorvane::PathTrieNode& node = quorvane::child_node(entry);
            if (listed(node)) pieces.back().upper.line(path.view());
            if (node.has_children()) {
                stack.push_back({node.children().begin(), node.children().end(), path.size()});
            } else if (const CutTable::Cut* cut = held_below(node)) {
                cut_at(*cut, path.view());
            }
        }
    }

    const CutTable& cuts;
    char separator;
    bool keep_ends;
    ListedNodes listed_above;
    std::vector<ListingPiece> pieces;
};

// One subtree's listing, each line its cut point's path and the path below.
inline void render_subtree(const ListingPiece& piece, SplicedOrder order, LineBlock& block, const JobState& state) {
    std::uint32_t lines = 0;
    auto check = [&] {
        if ((++lines & check_every) == 0) state.throw_if_stopping();
    };
    if (order == SplicedOrder::sorted) {
        auto line = [&](std::string_view below) {
            check();
            block.line(piece.prefix, below);
        };
        auto pause = [&] { state.throw_if_stopping(); };
        if (piece.listed.every()) {
            SortedListing().run_from(*piece.subtree, line, pause);
        } else {
            SortedListing().run_from(*piece.subtree, line, pause, SortedListing::NoSplice{}, piece.listed);
        }
        return;
    }
    auto line = [&](std::string_view below) {
        check();
        block.line(piece.prefix, below);
    };
    list_in_trie_order(*piece.subtree, piece.listed, line);
}

// The room the listing's buffers hold, as the writer last saw it: a buffer
// keeps what it grew to while they all hold no more than most.
struct SlotRoom {
    std::vector<std::size_t> of_slot;
    std::size_t held;
    std::size_t most;

    // The room the slot may keep of what it has now.
    std::size_t keeps(std::size_t slot, std::size_t has) noexcept {
        const std::size_t had = of_slot[slot];
        const std::size_t others = held - had;
        const std::size_t kept = others + has <= most ? has : 0;
        of_slot[slot] = kept;
        held = others + kept;
        return kept;
    }
};

// What a rendering buffer keeps of its room from one batch to the next
// when batches are many: at least this.
inline constexpr std::size_t least_kept_between_batches = std::size_t{256} << 10;

// Pieces are rendered and written in batches of consecutive ones, about
// this many batches a thread: a sorted listing of many small directories
// has hundreds of thousands of pieces, and a piece at a time the renderers
// and the writer spent their time waking each other up; in batches four
// times as large, the buffers grown for them added a tenth to the
// listing's peak memory (on a sorted archive listing). So many batches
// are held ahead for each place of the caller's window: batches differ in
// size, and a window of few held the others back while the largest one
// rendered; a listing of few pieces, each its own batch, keeps the window
// it is given, its pieces being large.
inline constexpr std::size_t batches_per_thread = 512;
inline constexpr std::size_t batches_per_window_place = 2;

// Renders the pieces (their upper lines and their subtrees) on threads in
// batches, at most so many batches for each place of window and about
// ahead bytes beyond the batches being rendered ahead of the writes, and
// hands each batch's block to out.block in order on the calling thread.
template <typename Out, typename Pause>
void write_pieces(std::vector<ListingPiece>& pieces, SplicedOrder order, std::size_t threads, std::size_t window,
                  std::size_t ahead, char separator, bool keep_ends, Out& out, JobState& state, Pause& pause) {
    const std::size_t count = pieces.size();
    const std::size_t per_batch = std::max<std::size_t>(count / (std::max<std::size_t>(threads, 1) * batches_per_thread), 1);
    const std::size_t batches = (count + per_batch - 1) / per_batch;
    if (per_batch > 1) window *= batches_per_window_place;
    // A batch renders only once the one window places before it is
    // written, so window buffers, each taken by every window-th batch,
    // serve them all.
    std::vector<LineBlock> slots(std::max<std::size_t>(std::min(window, batches), 1), LineBlock(separator, keep_ends));
    // Each buffer is given half its share of that room, and the buffers
    // keep what they grew to from one batch to the next while all of them
    // hold no more than that: grown again from nothing, a buffer takes
    // fresh pages for every batch, and the unmapping of the old ones stops
    // every thread of the process at once.
    const std::size_t kept = std::max<std::size_t>(ahead / slots.size() / 2, std::size_t{64} << 10);
    for (LineBlock& slot : slots) slot.reserve(kept);
    SlotRoom room{std::vector<std::size_t>(slots.size(), kept), kept * slots.size(),
                  std::max(ahead, kept * slots.size())};
    auto done = std::make_unique<std::atomic<bool>[]>(batches);
    std::atomic<std::size_t> next_render{0};
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> held{0};  // bytes rendered and not yet written
    auto render = [&](std::size_t) {
        while (true) {
            const std::size_t batch = next_render.fetch_add(1, std::memory_order_relaxed);
            if (batch >= batches) return;
            // The batch the writer waits for goes ahead whatever is held.
            state.wait_until([&] {
                const std::size_t at = written.load(std::memory_order_acquire);
                return batch == at || (batch < at + window && held.load(std::memory_order_acquire) < ahead);
            });
            LineBlock& slot = slots[batch % slots.size()];
            for (std::size_t index = batch * per_batch; index < std::min(count, (batch + 1) * per_batch); ++index) {
                ListingPiece& piece = pieces[index];
                slot.append(piece.upper);
                piece.upper.release();
                if (piece.subtree != nullptr) render_subtree(piece, order, slot, state);
            }
            held.fetch_add(slot.bytes().size(), std::memory_order_acq_rel);
            // Only the batch the writer stands at is worth waking it for.
            // Both sides' orders are sequential, so that this look and the
            // writer's cannot both miss; the writer looks again each pause
            // interval all the same.
            done[batch].store(true, std::memory_order_seq_cst);
            if (batch == written.load(std::memory_order_seq_cst)) state.wake_all();
        }
    };
    struct Writer {
        std::size_t batches;
        std::vector<LineBlock>& slots;
        std::atomic<bool>* done;
        std::atomic<std::size_t>& written;
        std::atomic<std::size_t>& held;
        SlotRoom& room;
        Out& out;
        JobState& state;
        bool many_small;
        std::size_t kept;
        std::uint64_t bytes_written = 0;

        bool ready() const noexcept {
            const std::size_t at = written.load(std::memory_order_relaxed);
            return at < batches && done[at].load(std::memory_order_seq_cst);
        }
        // The most a buffer keeps of its room for the next batch, before
        // the bound on them all: with many small batches (many slots),
        // twice what a batch takes on average so far, since each slot
        // keeping room for the largest batch it had took more memory than
        // the window's batches themselves.
        std::size_t most_kept() const noexcept {
            if (!many_small) return room.most;
            const std::size_t at = written.load(std::memory_order_relaxed);
            const std::size_t average = at == 0 ? 0 : static_cast<std::size_t>(bytes_written / at);
            return std::max({kept, least_kept_between_batches, 2 * average});
        }

        void step() {
            if (!ready()) return;
            // Room for the renderers ahead as it frees, a share of the
            // window at a time: woken only once all that was ready went
            // out, they rendered while this thread waited and waited while
            // it wrote.
            const std::size_t wake_every = std::max<std::size_t>(slots.size() / 4, 1);
            while (ready()) {
                const std::size_t at = written.load(std::memory_order_relaxed);
                LineBlock& slot = slots[at % slots.size()];
                out.block(slot);
                bytes_written += slot.bytes().size();
                held.fetch_sub(slot.bytes().size(), std::memory_order_acq_rel);
                const std::size_t has = slot.room() <= most_kept() ? slot.room() : 0;
                slot.reuse(room.keeps(at % slots.size(), has));
                written.store(at + 1, std::memory_order_seq_cst);
                if ((at + 1) % wake_every == 0) state.wake_all();
            }
            state.wake_all();
        }
    };
    run_on_threads(state, threads, render, pause,
                   Writer{batches, slots, done.get(), written, held, room, out, state, per_batch > 1, kept});
}

}  // namespace pathtrie_native
