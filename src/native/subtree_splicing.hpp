// The threaded road's listing in the trie's order or in byte order: the
// upper trie walked in that order, and where a cut point stands, its
// subtree's listing spliced in, rendered by the workers into buffers, a
// bounded window of them ahead of the calling thread, which writes them in
// order. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
// A cut point as the listing needs it, looked up by its upper-trie node:
// the node in its task's trie whose subtree it stands for, which of that
// trie's nodes are listed, and, read off the task's trie by the thread that
// built it, whether anything is below it, whether its own node is listed
// and whether the listing opens its subtree.
struct CutPointNode {
    const quorvane::PathTrieNode* subtree = nullptr;
    ListedNodes listed;
    bool holds = false;
    bool listed_itself = true;
    bool opened = false;
};

// The cut points by their upper-trie node, in one table of open slots
// probed in turn: the listing looks up every childless node of the upper
// trie, and a standard map's bucket and node were two cache misses more
// for each of a hundred thousand cut points, which held the walk up. At
// most three quarters full, sized once for all of them.
class CutIndex {
public:
    void reserve(std::size_t count) {
        slots.assign(std::bit_ceil(std::max<std::size_t>(count + count / 3 + 1, 16)), Slot{});
        mask = slots.size() - 1;
    }

    void insert(const quorvane::PathTrieNode& upper, const CutPointNode& cut) {
        std::size_t at = place_of(&upper);
        while (slots[at].upper != nullptr && slots[at].upper != &upper) at = (at + 1) & mask;
        slots[at] = {&upper, cut};
    }

    const CutPointNode* find(const quorvane::PathTrieNode& upper) const noexcept {
        if (slots.empty()) return nullptr;
        for (std::size_t at = place_of(&upper);; at = (at + 1) & mask) {
            if (slots[at].upper == &upper) return &slots[at].cut;
            if (slots[at].upper == nullptr) return nullptr;
        }
    }

private:
    struct Slot {
        const quorvane::PathTrieNode* upper = nullptr;
        CutPointNode cut;
    };

    std::size_t place_of(const void* node) const noexcept {
        auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
        bits ^= bits >> 29;
        bits *= 0xBF58476D1CE4E5B9U;
        bits ^= bits >> 32;
        return static_cast<std::size_t>(bits) & mask;
    }

    std::vector<Slot> slots;
    std::size_t mask = 0;
};

// The cut points found in the tasks' tries; the nodes of the tasks' tries
// below cut points that the listing opens (their children's subtrees are
// pieces of their own); how many nodes all the cut points' subtrees hold
// below them; and so many pieces at most in all.
struct CutTable {
    using Cut = CutPointNode;
    CutIndex cut_of;
    std::unordered_set<const quorvane::PathTrieNode*> opened_below;
    std::size_t nodes_below = 0;
    std::size_t most_pieces = 1;

    const Cut* cut(const quorvane::PathTrieNode& upper) const { return cut_of.find(upper); }

    bool opened(const quorvane::PathTrieNode& below) const {
        return !opened_below.empty() && opened_below.contains(&below);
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
    std::vector<const quorvane::PathTrieNode*> opened_below;
    std::size_t nodes_below = 0;
    std::size_t most_pieces = 0;
};

// The nodes below a cut point that the plan's listing node at opens, the
// cut point's own first, and the pieces their children may make; a node
// with more children than its listing node allows is not opened, nor is
// anything below it. Gives whether the cut point's own node is opened.
inline bool open_for_listing(const CutPlan& plan, const quorvane::PathTrieNode& node, std::uint32_t at,
                             TaskCuts& cuts) {
    const std::size_t before = cuts.opened_below.size();
    std::vector<std::pair<const quorvane::PathTrieNode*, std::uint32_t>> stack{{&node, at}};
    while (!stack.empty()) {
        const auto [here, listing] = stack.back();
        stack.pop_back();
        if (!here->has_children() || here->children().size() > plan.listing_nodes()[listing].most_children) continue;
        cuts.opened_below.push_back(here);
        cuts.most_pieces += here->children().size();
        for (const auto& [name, deeper] : plan.listing_nodes()[listing].opened) {
            if (const quorvane::PathTrieNode* child = child_named(*here, name)) stack.push_back({child, deeper});
        }
    }
    return cuts.opened_below.size() > before;
}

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
            const quorvane::PathTrieNode& child = quorvane::child_node(entry);
            if (const auto deeper = opened.opened.find(name); deeper != opened.opened.end()) {
                stack.push_back({&child, upper_child, deeper->second});
                continue;
            }
            ++cuts.most_pieces;
            const auto cut = opened.cuts.find(name);
            const bool open = cut != opened.cuts.end() && cut->second.listing != CutPoint::whole &&
                              open_for_listing(plan, child, cut->second.listing, cuts);
            cuts.found.emplace_back(upper_child,
                                    CutTable::Cut{&child, listed, child.has_children(), listed(child), open});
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
    std::size_t opened = 0;
    for (const TaskCuts& cuts : by_thread) {
        count += cuts.found.size();
        opened += cuts.opened_below.size();
    }
    table.cut_of.reserve(count);
    table.opened_below.reserve(opened);
    for (const TaskCuts& cuts : by_thread) {
        for (const auto& [upper, cut] : cuts.found) table.cut_of.insert(*upper, cut);
        table.opened_below.insert(cuts.opened_below.begin(), cuts.opened_below.end());
        table.nodes_below += cuts.nodes_below;
        table.most_pieces += cuts.most_pieces;
    }
    return table;
}

// The listing cut into pieces: each the lines before a subtree (a cut
// point's, or one below a cut point where the listing opens it), then
// that subtree (none in the last piece).
struct ListingPiece {
    explicit ListingPiece(char separator, bool keep_ends) : upper(separator, keep_ends) {}
    LineBlock upper;
    const quorvane::PathTrieNode* subtree = nullptr;
    ListedNodes listed;  // which of the subtree's nodes are printed
    std::string prefix;  // the subtree's path, which every line of it starts with
};

enum class SplicedOrder { trie, sorted };

// The pieces as the collector makes them, read by the renderers while it
// goes on: a piece stays where it is once made (a deque's elements do as
// it grows), and only the last one, being made, is the collector's. A
// renderer that waits for pieces says how many it needs, and the collector
// wakes the waiting ones once there are enough for the one that needs the
// most: woken at every batch, they all woke at once, and the lock their
// waking took held the collector back more than its own walk took.
class PieceQueue {
public:
    PieceQueue(JobState& state, char separator, bool keep_ends)
        : state(state), separator(separator), keep_ends(keep_ends) {
        pieces.emplace_back(separator, keep_ends);
        current = &pieces.back();
    }

    // The collector's: the piece being made; next() ends it and starts another.
    ListingPiece& making() noexcept { return *current; }

    void next() {
        {
            const std::lock_guard held(guard);
            pieces.emplace_back(separator, keep_ends);
            current = &pieces.back();
        }
        const std::size_t made = complete.fetch_add(1, std::memory_order_seq_cst) + 1;
        std::size_t wanted = most_wanted.load(std::memory_order_seq_cst);
        if (wanted != 0 && made >= wanted && most_wanted.compare_exchange_strong(wanted, 0)) state.wake_all();
    }

    // The piece being made is the last one.
    void finish() {
        complete.fetch_add(1, std::memory_order_seq_cst);
        ended.store(true, std::memory_order_seq_cst);
        state.wake_all();
    }

    // Waits until count pieces are made, or every one is; gives how many
    // are made then.
    std::size_t wait_for(std::size_t count) {
        if (complete.load(std::memory_order_seq_cst) < count && !ended.load(std::memory_order_seq_cst)) {
            std::size_t wanted = most_wanted.load(std::memory_order_seq_cst);
            while (wanted < count && !most_wanted.compare_exchange_weak(wanted, count)) {
            }
            state.wait_until([&] {
                return complete.load(std::memory_order_seq_cst) >= count || ended.load(std::memory_order_seq_cst);
            });
        }
        return made();
    }

    std::size_t made() const noexcept { return complete.load(std::memory_order_seq_cst); }

    ListingPiece& at(std::size_t place) {
        const std::lock_guard held(guard);
        return pieces[place];
    }

private:
    JobState& state;
    char separator;
    bool keep_ends;
    std::mutex guard;  // the deque's shape, which next() changes
    std::deque<ListingPiece> pieces;
    ListingPiece* current = nullptr;
    std::atomic<std::size_t> complete{0};
    std::atomic<bool> ended{false};
    std::atomic<std::size_t> most_wanted{0};  // by the renderers waiting; 0: none waits
};

// The path of a node below prefix, joined as a walk joins it.
inline std::string joined_path(std::string_view prefix, std::string_view below) {
    std::string path;
    path.reserve(prefix.size() + 1 + below.size());
    path.append(prefix);
    if (!prefix.empty() && prefix.back() != '/') path.push_back('/');
    path.append(below);
    return path;
}

// Walks the upper trie in the order asked, its lines into the pieces, a
// new piece at each cut point whose subtree holds anything; where the
// listing opens a cut point's subtree, on into it, a piece for each child
// with a subtree of its own that is not opened too. Of the upper trie's
// nodes those listed_above says are printed, and a cut point and what is
// below it as its task's trie says.
class PieceCollector {
public:
    PieceCollector(const CutTable& cuts, PieceQueue& pieces, ListedNodes listed_above = {})
        : cuts(cuts), pieces(pieces), listed_above(listed_above) {}

    void collect(const quorvane::PathTrie& upper, SplicedOrder order, const JobState& state) {
        auto pause = [&] { state.throw_if_stopping(); };
        if (order == SplicedOrder::sorted) {
            struct Splice {
                PieceCollector& collector;
                decltype(pause)& paused;
                bool holds(const quorvane::PathTrieNode& node) const { return collector.held_below(node) != nullptr; }
                bool descends(const quorvane::PathTrieNode&) const noexcept { return true; }
                void at(const quorvane::PathTrieNode& node, std::string_view path) const {
                    collector.sorted_cut_at(*collector.held_below(node), path, paused);
                }
            };
            struct Listed {
                const PieceCollector& collector;
                bool operator()(const quorvane::PathTrieNode& node) const { return collector.listed(node); }
            };
            auto line = [&](std::string_view path) { pieces.making().upper.line(path); };
            SortedListing().run_from(upper.root_node(), line, pause, Splice{*this, pause}, Listed{*this});
        } else {
            walk_in_trie_order(upper.root_node(), state);
        }
    }

private:
    const CutTable::Cut* held_below(const quorvane::PathTrieNode& upper) const {
        const CutTable::Cut* cut = cuts.cut(upper);
        return cut != nullptr && cut->holds ? cut : nullptr;
    }

    bool listed(const quorvane::PathTrieNode& upper) const {
        if (listed_above.every()) return true;
        if (const CutTable::Cut* cut = cuts.cut(upper)) return cut->listed_itself;
        return listed_above(upper);
    }

    void piece_at(const quorvane::PathTrieNode& subtree, const ListedNodes& listed, std::string&& path) {
        ListingPiece& piece = pieces.making();
        piece.subtree = &subtree;
        piece.listed = listed;
        piece.prefix = std::move(path);
        pieces.next();
    }

    // A cut point in byte order: its piece, or, where the listing opens its
    // subtree, the subtree's lines in byte order down to the pieces below.
    template <typename Pause>
    void sorted_cut_at(const CutTable::Cut& cut, std::string_view path, Pause& pause) {
        if (!cut.opened) {
            piece_at(*cut.subtree, cut.listed, std::string(path));
            return;
        }
        const std::string prefix(path);
        struct Below {
            PieceCollector& collector;
            const CutTable::Cut& cut;
            const std::string& prefix;
            bool holds(const quorvane::PathTrieNode&) const noexcept { return false; }
            bool descends(const quorvane::PathTrieNode& node) const { return collector.cuts.opened(node); }
            void at(const quorvane::PathTrieNode& node, std::string_view below) const {
                collector.piece_at(node, cut.listed, joined_path(prefix, below));
            }
        };
        auto line = [&](std::string_view below) { pieces.making().upper.line(prefix, below); };
        below_cuts.run_from(*cut.subtree, line, pause, Below{*this, cut, prefix}, cut.listed);
    }

    // Pre-order, siblings in the map's order, as the core's walk lists;
    // below a cut point, what its task's trie says is printed.
    void walk_in_trie_order(const quorvane::PathTrieNode& root, const JobState& state) {
        struct Frame {
            quorvane::ChildMap::const_iterator next;
            quorvane::ChildMap::const_iterator end;
            std::size_t prefix_length;
            const CutTable::Cut* below;  // the cut point this frame is below, if any
        };
        if (!root.has_children()) return;
        quorvane::PathBuffer path;
        std::vector<Frame> stack{{root.children().begin(), root.children().end(), 0, nullptr}};
        std::uint32_t steps = 0;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next == frame.end) {
                stack.pop_back();
                continue;
            }
            if ((++steps & check_every) == 0) state.throw_if_stopping();
            const quorvane::ChildEntry& entry = *frame.next++;
            const quorvane::PathTrieNode& node = quorvane::child_node(entry);
            const CutTable::Cut* below = frame.below;
            if (below != nullptr && !below->listed(node)) continue;
            path.cut(frame.prefix_length);
            path.join(quorvane::child_name(entry));
            if (below != nullptr) {
                pieces.making().upper.line(path.view());
                if (!node.has_children()) continue;
                if (cuts.opened(node)) {
                    stack.push_back({node.children().begin(), node.children().end(), path.size(), below});
                } else {
                    piece_at(node, below->listed, std::string(path.view()));
                }
                continue;
            }
            if (listed(node)) pieces.making().upper.line(path.view());
            if (node.has_children()) {
                stack.push_back({node.children().begin(), node.children().end(), path.size(), nullptr});
            } else if (const CutTable::Cut* cut = held_below(node)) {
                if (cut->opened) {
                    const quorvane::ChildMap& children = cut->subtree->children();
                    stack.push_back({children.begin(), children.end(), path.size(), cut});
                } else {
                    piece_at(*cut->subtree, cut->listed, std::string(path.view()));
                }
            }
        }
    }

    const CutTable& cuts;
    PieceQueue& pieces;
    ListedNodes listed_above;
    SortedListing below_cuts;  // the byte order's walk below a cut point, while the upper one waits
};

// One subtree's listing, each line its cut point's path and the path below;
// byte order's walk is the renderer's own, its room kept from one piece to
// the next.
inline void render_subtree(const ListingPiece& piece, SplicedOrder order, LineBlock& block, SortedListing& sorted,
                           const JobState& state) {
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
            sorted.run_from(*piece.subtree, line, pause);
        } else {
            sorted.run_from(*piece.subtree, line, pause, SortedListing::NoSplice{}, piece.listed);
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

// The writer hands on the batches ready as one write of up to so many,
// of up to about so many bytes.
inline constexpr std::size_t batches_in_a_write = 64;
inline constexpr std::size_t bytes_of_a_write = std::size_t{1} << 20;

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
// The pieces are made by collect(queue) on the first worker meanwhile, at
// most most_pieces of them: the renderers start on the first ones while it
// goes on, and it renders too once it is done. Gives the number of pieces.
template <typename Collect, typename Out, typename Pause>
std::size_t write_pieces(Collect&& collect, std::size_t most_pieces, SplicedOrder order, std::size_t threads,
                  std::size_t window, std::size_t ahead, char separator, bool keep_ends, Out& out, JobState& state,
                  Pause& pause) {
    const std::size_t per_batch =
        std::max<std::size_t>(most_pieces / (std::max<std::size_t>(threads, 1) * batches_per_thread), 1);
    // At most: the batches there are, once every piece is made.
    const std::size_t batches = (std::max<std::size_t>(most_pieces, 1) + per_batch - 1) / per_batch;
    if (per_batch > 1) window *= batches_per_window_place;
    PieceQueue pieces(state, separator, keep_ends);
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
    auto render = [&](std::size_t thread) {
        if (thread == 0) {
            collect(pieces);
            pieces.finish();
        }
        SortedListing sorted;
        while (true) {
            const std::size_t batch = next_render.fetch_add(1, std::memory_order_relaxed);
            const std::size_t first = batch * per_batch;
            const std::size_t last = std::min(pieces.wait_for(first + per_batch), first + per_batch);
            if (first >= last) return;
            // The batch the writer waits for goes ahead whatever is held.
            state.wait_until([&] {
                const std::size_t at = written.load(std::memory_order_acquire);
                return batch == at || (batch < at + window && held.load(std::memory_order_acquire) < ahead);
            });
            LineBlock& slot = slots[batch % slots.size()];
            for (std::size_t index = first; index < last; ++index) {
                ListingPiece& piece = pieces.at(index);
                slot.append(piece.upper);
                piece.upper.release();
                if (piece.subtree != nullptr) render_subtree(piece, order, slot, sorted, state);
                std::string().swap(piece.prefix);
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
                const std::size_t end = write_run(at);
                for (std::size_t batch = at; batch < end; ++batch) {
                    LineBlock& slot = slots[batch % slots.size()];
                    bytes_written += slot.bytes().size();
                    held.fetch_sub(slot.bytes().size(), std::memory_order_acq_rel);
                    const std::size_t has = slot.room() <= most_kept() ? slot.room() : 0;
                    slot.reuse(room.keeps(batch % slots.size(), has));
                }
                written.store(end, std::memory_order_seq_cst);
                if (end / wake_every != at / wake_every) state.wake_all();
            }
            state.wake_all();
        }

        // Hands on the batches ready from at, as one run where the out
        // takes runs (up to about a MiB of them), and gives the end of what
        // went out. The slots stay as they are until the run is out.
        std::size_t write_run(std::size_t at) {
            if constexpr (requires { out.blocks(std::span<const LineBlock* const>(run), views); }) {
                run.clear();
                std::size_t bytes = 0;
                std::size_t end = at;
                while (end < batches && run.size() < batches_in_a_write && bytes < bytes_of_a_write &&
                       done[end].load(std::memory_order_seq_cst) && end - at < slots.size()) {
                    run.push_back(&slots[end % slots.size()]);
                    bytes += run.back()->bytes().size();
                    ++end;
                }
                out.blocks(std::span<const LineBlock* const>(run), views);
                return end;
            } else {
                out.block(slots[at % slots.size()]);
                return at + 1;
            }
        }

        std::vector<const LineBlock*> run{};
        std::vector<std::string_view> views{};
    };
    run_on_threads(state, threads, render, pause,
                   Writer{batches, slots, done.get(), written, held, room, out, state, per_batch > 1, kept});
    return pieces.made();
}

}  // namespace pathtrie_native
