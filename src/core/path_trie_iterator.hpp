// The lazy depth-first walk over a PathTrie: one path per step, with ".."
// resolved against the path above it. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "path_trie_node.hpp"

namespace quorvane {

// One node being walked: its children still to visit, and how to bring the
// walk's path back to the parent's once they are done: cut to kept_length,
// then the last removed_length bytes the walk set aside put back. Only ".."
// sets bytes aside, those it took off the parent's path: at most one name
// and a "/", so that a chain of ".." costs memory in step with its depth,
// not with the depth times the length of the path.
struct TraversalFrame {
    ChildMap::const_iterator cursor;  // the entry to visit next
    ChildMap::const_iterator end;
    std::size_t kept_length;     // bytes of this node's path the parent's begins with
    std::size_t removed_length;  // bytes the parent's path goes on with, set aside
    bool ascii;                  // whether this node's own path is all ASCII
};

// One step of the walk: the path, valid until the next step, and whether
// every byte of it is ASCII, known from the names it was made of so that
// the caller need not scan it.
struct WalkStep {
    std::string_view path;
    bool ascii;
};

class PathTrieIterator {
public:
    explicit PathTrieIterator(const PathTrie& trie)
        : trie(&trie),
          expected_modifications(trie.modification_count()),
          prefetching(trie.size() >= prefetching_from) {
        const PathTrieNode& root = trie.root_node();
        if (!root.has_children()) return;
        const ChildMap& top = root.children();
        if (prefetching) prefetch_entries(top);
        stack.push_back({top.begin(), top.end(), 0, 0, true});
    }

    PathTrieIterator(const PathTrieIterator&) = default;
    PathTrieIterator& operator=(const PathTrieIterator&) = default;

    // The source is left finished, with an empty stack.
    PathTrieIterator(PathTrieIterator&& other) noexcept
        : trie(other.trie),
          expected_modifications(other.expected_modifications),
          prefetching(other.prefetching),
          stack(std::move(other.stack)),
          path(std::move(other.path)),
          set_aside(std::move(other.set_aside)),
          leaf_parent_length(other.leaf_parent_length) {
        other.stack.clear();
        other.set_aside.clear();
        other.leaf_parent_length.reset();
    }
    PathTrieIterator& operator=(PathTrieIterator&& other) noexcept {
        trie = other.trie;
        expected_modifications = other.expected_modifications;
        prefetching = other.prefetching;
        stack = std::move(other.stack);
        path = std::move(other.path);
        set_aside = std::move(other.set_aside);
        leaf_parent_length = other.leaf_parent_length;
        other.stack.clear();
        other.set_aside.clear();
        other.leaf_parent_length.reset();
        return *this;
    }

    // The next step, or nothing once the walk is finished. Throws
    // std::runtime_error, and is finished from then on, when the trie changed
    // under an unfinished walk: its positions may point into freed nodes or a
    // reorganised map.
    std::optional<WalkStep> next_step() {
        if (!stack.empty() && trie->modification_count() != expected_modifications) {
            stack.clear();
            throw std::runtime_error("PathTrie changed during iteration");
        }
        leave_leaf();
        while (!stack.empty() && stack.back().cursor == stack.back().end) leave_node();
        if (stack.empty()) return std::nullopt;

        // The cursor moves first: should making the step fail, the walk goes
        // on after this child (and without its subtree) instead of failing
        // on it forever.
        const ChildEntry& entry = *stack.back().cursor++;
        const PathTrieNode& child = child_node(entry);
        prefetch_around(stack.back().cursor, stack.back().end, child);
        if (!child.has_children() && child_name(entry) != parent_name) {
            return visit_leaf(child_name(entry));
        }
        enter_child(child_name(entry), child);
        return WalkStep{path.view(), stack.back().ascii};
    }

private:
    static constexpr std::string_view parent_name = "..";
    // The caller's own work between steps gives one entry ahead
    // (prefetch_around) time to arrive, so asking for a map's entries
    // together (prefetch_entries) only pays in a tree far larger than the
    // cache; in a smaller one, it costs each step more than it saves.
    static constexpr std::size_t prefetching_from = 100'000;

    // Most nodes are leaves, and a leaf needs no frame: its path is the top
    // frame's with one name joined, cut off again at the next step. Should
    // joining fail, nothing has changed yet.
    WalkStep visit_leaf(std::string_view name) {
        const std::size_t parent_length = path.size();
        path.join(name);
        leaf_parent_length = parent_length;
        return {path.view(), stack.back().ascii && is_ascii(name)};
    }

    void leave_leaf() noexcept {
        if (!leaf_parent_length) return;
        path.cut(*leaf_parent_length);
        leaf_parent_length.reset();
    }

    // A child with children of its own, or one named "..", whose path
    // replaces its parent's rather than extending it, gets a frame.
    // Everything that may fail comes before the path changes.
    void enter_child(std::string_view name, const PathTrieNode& child) {
        TraversalFrame frame{{}, {}, path.size(), 0, false};
        if (child.has_children()) {
            if (prefetching) prefetch_entries(child.children());
            frame.cursor = child.children().begin();
            frame.end = child.children().end();
        }
        const bool parent_ascii = stack.back().ascii;
        frame.ascii = parent_ascii && is_ascii(name);
        if (name != parent_name) {
            path.make_room(1 + name.size());
            stack.push_back(frame);
            path.join(name);
            return;
        }
        frame.kept_length = kept_by_step_up(path.view());
        frame.removed_length = path.size() - frame.kept_length;
        const std::string_view removed = path.view().substr(frame.kept_length);
        set_aside.insert(set_aside.end(), removed.begin(), removed.end());
        try {
            stack.push_back(frame);
        } catch (...) {
            set_aside.erase(set_aside.end() - static_cast<std::ptrdiff_t>(removed.size()), set_aside.end());
            throw;
        }
        step_up(path, frame.kept_length);
        // What is left of an ASCII path is ASCII; of any other, it may be.
        if (!parent_ascii) stack.back().ascii = is_ascii(path.view());
    }

    // The path is the frame's node's again (the frames above it are gone),
    // and becomes the parent's, which this buffer held before: it has room.
    void leave_node() noexcept {
        const TraversalFrame& frame = stack.back();
        path.cut(frame.kept_length);
        if (frame.removed_length > 0) {
            const auto from = set_aside.end() - static_cast<std::ptrdiff_t>(frame.removed_length);
            path.put_back({from, set_aside.end()});
            set_aside.erase(from, set_aside.end());
        }
        stack.pop_back();
    }

    // ".." steps back one component, never above "/": the path is cut at
    // its last "/", or becomes "/" where it has none after its first byte.
    // How many of its bytes stay in place: none in the second case.
    static std::size_t kept_by_step_up(std::string_view parent) noexcept {
        const auto last_slash = parent.rfind('/');
        return last_slash == std::string_view::npos ? 0 : last_slash;
    }

    static void step_up(PathBuffer& path, std::size_t kept) noexcept {
        if (kept == 0) {
            path.restore(root_path);
        } else {
            path.cut(kept);
        }
    }

    static constexpr std::string_view root_path = "/";

    const PathTrie* trie;  // kept alive by the binding's keep-alive link
    std::uint64_t expected_modifications;
    bool prefetching;  // whether each map's entries are asked for together
    std::vector<TraversalFrame> stack;  // root's frame at the front, deepest at the back
    PathBuffer path;                    // the top frame's node's path, or a leaf's below it
    // What ".." took off the paths above, deepest last. A vector: cutting
    // its end is a store, where a string's resize is a call, and leaving a
    // node is on the road of every step.
    std::vector<char> set_aside;
    std::optional<std::size_t> leaf_parent_length;  // set while path is a leaf's
};

}  // namespace quorvane
