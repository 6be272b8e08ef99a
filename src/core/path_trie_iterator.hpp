// The lazy depth-first walk over a PathTrie: one path per step, with ".."
// resolved against the path above it. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "path_trie_node.hpp"

namespace quorvane {

// One node being walked: its children still to visit, and how to bring the
// walk's path back to the parent's once they are done.
struct TraversalFrame {
    ChildMap::const_iterator cursor;  // the entry to visit next
    ChildMap::const_iterator end;
    std::size_t parent_length;               // the parent's path is this long prefix...
    std::optional<std::string> parent_path;  // ...or this, when ".." replaced it
    bool ascii;                              // whether this node's own path is all ASCII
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
        stack.push_back({top.begin(), top.end(), 0, std::nullopt, true});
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
          leaf_parent_length(other.leaf_parent_length) {
        other.stack.clear();
        other.leaf_parent_length.reset();
    }
    PathTrieIterator& operator=(PathTrieIterator&& other) noexcept {
        trie = other.trie;
        expected_modifications = other.expected_modifications;
        prefetching = other.prefetching;
        stack = std::move(other.stack);
        path = std::move(other.path);
        leaf_parent_length = other.leaf_parent_length;
        other.stack.clear();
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
        TraversalFrame frame{{}, {}, path.size(), std::nullopt, false};
        if (child.has_children()) {
            if (prefetching) prefetch_entries(child.children());
            frame.cursor = child.children().begin();
            frame.end = child.children().end();
        }
        const bool parent_ascii = stack.back().ascii;
        frame.ascii = parent_ascii && is_ascii(name);
        if (name == parent_name) {
            frame.parent_path = path.view();
        } else {
            path.make_room(1 + name.size());
        }
        stack.push_back(std::move(frame));
        if (name == parent_name) {
            // What is left of an ASCII path is ASCII; of any other, it may be.
            step_up(path);
            if (!parent_ascii) stack.back().ascii = is_ascii(path.view());
        } else {
            path.join(name);
        }
    }

    void leave_node() noexcept {
        TraversalFrame& frame = stack.back();
        if (frame.parent_path) {
            path.restore(*frame.parent_path);
        } else {
            path.cut(frame.parent_length);
        }
        stack.pop_back();
    }

    // ".." steps back one component, never above "/".
    static void step_up(PathBuffer& path) noexcept {
        const auto last_slash = path.view().rfind('/');
        if (last_slash == std::string_view::npos || last_slash == 0) {
            path.restore(root_path);
        } else {
            path.cut(last_slash);
        }
    }

    static constexpr std::string_view root_path = "/";

    const PathTrie* trie;  // kept alive by the binding's keep-alive link
    std::uint64_t expected_modifications;
    bool prefetching;  // whether each map's entries are asked for together
    std::vector<TraversalFrame> stack;  // root's frame at the front, deepest at the back
    PathBuffer path;                    // the top frame's node's path, or a leaf's below it
    std::optional<std::size_t> leaf_parent_length;  // set while path is a leaf's
};

}  // namespace quorvane
