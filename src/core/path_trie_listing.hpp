// The eager listing of every path below a node: one walk for a tree that is
// likely still in the cache, several interleaved ones for a larger tree.
// Knows nothing of Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "path_buffer.hpp"
#include "path_trie_node.hpp"

namespace quorvane {

// Where a listing is in one map: the entries left, and the path of the
// node whose map it is.
struct ListingFrame {
    ChildMap::const_iterator cursor;
    ChildMap::const_iterator end;
    std::size_t prefix_length;  // length of the path of the node walked
    bool ascii_prefix;          // whether that path is all ASCII
};

// Calls make(path, ascii) for every node below root and hands each result
// to keep at once, depth-first pre-order, siblings in the map's own order.
// Steps follow each other with nothing between them to hide a miss, and a
// tree is seldom still whole in the cache when it is listed, so each map's
// entries are asked for together as its walk begins.
template <typename Make, typename Keep>
void list_in_one_walk(const PathTrieNode& root, Make& make, Keep& keep) {
    PathBuffer prefix;
    std::vector<ListingFrame> stack;
    if (root.has_children()) {
        prefetch_entries(root.children());
        stack.push_back({root.children().begin(), root.children().end(), 0, true});
    }
    while (!stack.empty()) {
        ListingFrame& frame = stack.back();
        if (frame.cursor == frame.end) {
            stack.pop_back();
            continue;
        }
        const ChildEntry& entry = *frame.cursor++;
        const PathTrieNode& child = child_node(entry);
        prefetch_around(frame.cursor, frame.end, child);
        prefix.cut(frame.prefix_length);
        prefix.join(child_name(entry));
        const bool ascii = frame.ascii_prefix && is_ascii(child_name(entry));
        keep(make(prefix.view(), ascii));
        if (child.has_children()) {
            prefetch_entries(child.children());
            stack.push_back({child.children().begin(), child.children().end(), prefix.size(), ascii});
        }
    }
}

// The same listing as list_in_one_walk, for a tree built in random order,
// which leaves every entry and node a cache miss of its own, one after the
// other along a single walk, while the memory could serve many at once. So
// lane_count walks (lanes) take disjoint parts of the tree, a step of each
// in turn: each step asks for what its lane needs next, which arrives while
// the other lanes take theirs. The rules every step keeps:
// - A part is the rest of one map's entries with everything below them.
//   The first part is the whole tree; the parts stay in the order a single
//   walk reaches them.
// - Only a lane with more left than its newest map hands out, and only to
//   an idle lane: the rest of its shallowest unfinished map, whose paths
//   all come after everything else the giver has left, so the new part
//   goes right after the giver's.
// - A lane makes each of its paths' results as it goes. The lane of the
//   earliest unfinished part hands them to keep at once; any other holds
//   them in its part until every part before it has finished.
// - A make that fails in the earliest part fails the listing at once. In
//   any other part it ends that part there, and its failure is held after
//   the part's results, to be thrown in their place: the caller sees the
//   failure of the first path in a single walk's order, as that walk would
//   give it.
template <typename Make, typename Keep>
class InterleavedListing {
public:
    using Made = std::invoke_result_t<Make&, std::string_view, bool>;
    // Eight keep enough misses in flight: more were no faster alone, and
    // slower once each step also makes a str, as each walk holds more.
    static constexpr std::size_t lane_count = 8;

    InterleavedListing(const PathTrieNode& root, Make& make, Keep& keep) : make(make), keep(keep) {
        if (!root.has_children()) return;
        Lane& first = lanes.front();
        first.part = parts.emplace(parts.end());
        first.frames.push_back({root.children().begin(), root.children().end(), 0, true});
        idle = lane_count - 1;
    }

    void run() {
        while (idle < lane_count) {
            for (Lane& lane : lanes) {
                if (lane.busy() && !step(lane)) finish(lane);
            }
        }
    }

private:
    // What one part has made, waiting for the parts before it.
    struct Part {
        std::vector<Made> held;
        std::exception_ptr failure;  // make's, after the results held
        bool finished = false;
    };
    using Parts = std::list<Part>;

    struct Lane {
        PathBuffer prefix;
        std::vector<ListingFrame> frames;
        // Every frame below this one has no entries left to hand out.
        std::size_t open_from = 0;
        // The node of the path just listed, not read yet: its map is only
        // entered at the lane's next step, once its memory has arrived.
        const PathTrieNode* pending = nullptr;
        bool pending_ascii = false;
        typename Parts::iterator part;

        bool busy() const noexcept { return pending != nullptr || !frames.empty(); }
    };

    // One step of a lane: enter the map of the node it listed last, or else
    // list its next path, kept or held as the rules say. False once its
    // part is done.
    bool step(Lane& lane) {
        if (const PathTrieNode* node = std::exchange(lane.pending, nullptr)) {
            if (node->has_children()) {
                enter(lane, *node);
                return true;
            }
        }
        while (!lane.frames.empty() && lane.frames.back().cursor == lane.frames.back().end) {
            lane.frames.pop_back();
        }
        lane.open_from = std::min(lane.open_from, lane.frames.size());
        if (lane.frames.empty()) return false;
        ListingFrame& frame = lane.frames.back();
        const ChildEntry& entry = *frame.cursor++;
        const PathTrieNode& child = child_node(entry);
        prefetch_node(child);
        if (frame.cursor != frame.end) prefetch_entry(*frame.cursor);
        lane.prefix.cut(frame.prefix_length);
        lane.prefix.join(child_name(entry));
        const bool ascii = frame.ascii_prefix && is_ascii(child_name(entry));
        if (lane.part == parts.begin()) {
            keep(make(lane.prefix.view(), ascii));
        } else if (!hold(lane, ascii)) {
            return false;
        }
        lane.pending = &child;
        lane.pending_ascii = ascii;
        return true;
    }

    // Holds the result for the lane's path; false, with the part ended and
    // its failure held, when making or holding it fails.
    bool hold(Lane& lane, bool ascii) {
        try {
            lane.part->held.push_back(make(lane.prefix.view(), ascii));
            return true;
        } catch (...) {
            lane.part->failure = std::current_exception();
            lane.frames.clear();
            return false;
        }
    }

    void enter(Lane& lane, const PathTrieNode& node) {
        const auto first = node.children().begin();
        prefetch_entry(*first);
        lane.frames.push_back({first, node.children().end(), lane.prefix.size(), lane.pending_ascii});
        if (idle > 0) hand_out(lane);
    }

    // The giver's hand-out of the rules, if it has one to give.
    void hand_out(Lane& giver) {
        const std::size_t newest = giver.frames.size() - 1;
        while (giver.open_from < newest &&
               giver.frames[giver.open_from].cursor == giver.frames[giver.open_from].end) {
            ++giver.open_from;
        }
        if (giver.open_from == newest) return;
        ListingFrame& shallowest = giver.frames[giver.open_from];
        Lane& taker = *std::find_if(lanes.begin(), lanes.end(),
                                    [](const Lane& lane) { return !lane.busy(); });
        taker.part = parts.emplace(std::next(giver.part));
        taker.frames.clear();
        taker.frames.push_back(shallowest);
        taker.open_from = 0;
        taker.prefix.cut(0);
        taker.prefix.join(giver.prefix.view().substr(0, shallowest.prefix_length));
        shallowest.cursor = shallowest.end;
        --idle;
    }

    // The lane's part is done: whatever the rules now let reach keep goes
    // there, and the earliest part still walked keeps from now on.
    void finish(Lane& lane) {
        lane.part->finished = true;
        ++idle;
        while (!parts.empty()) {
            Part& part = parts.front();
            for (Made& made : part.held) keep(std::move(made));
            part.held.clear();
            if (part.failure) std::rethrow_exception(part.failure);
            if (!part.finished) return;
            parts.pop_front();
        }
    }

    Make& make;
    Keep& keep;
    std::array<Lane, lane_count> lanes;
    Parts parts;
    std::size_t idle = lane_count;
};

}  // namespace quorvane
