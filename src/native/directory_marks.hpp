// Directories only, told from a trie's own nodes: a node is one when it has
// children, or when a line named it one (a trailing "/", or names past the
// depth it was cut to) while it had none. Those nodes are kept by address
// in a set beside the trie: exact, since a node stays where it is while its
// trie lives; bounded, one entry a node at most; and invisible, since the
// trie, its maps and so the order of its siblings are untouched. And the
// walk in the trie's order of the nodes a listing prints. Knows nothing of
// Python.
#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "depth_limit.hpp"
#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "path_trie_listing.hpp"
#include "path_trie_node.hpp"

namespace pathtrie_native {

// The nodes of one trie that lines named directories while they had no
// children; what has children is one anyway, and is never kept.
class NamedDirectories {
public:
    void name(const quorvane::PathTrieNode& node) {
        // A sorted listing cut to a depth names one node line after line.
        if (node.has_children() || &node == last) return;
        nodes.insert(&node);
        last = &node;
    }

    bool directory(const quorvane::PathTrieNode& node) const {
        return node.has_children() || (!nodes.empty() && nodes.contains(&node));
    }

private:
    std::unordered_set<const quorvane::PathTrieNode*> nodes;
    const quorvane::PathTrieNode* last = nullptr;
};

// A line as the run stores it, and, when it names a directory, that
// directory: a line of no names (empty, ".") reaches the root, which no
// listing prints.
inline void insert_naming(quorvane::PathTrie& trie, const CutPath& cut, NamedDirectories& named) {
    const quorvane::PathTrieNode& reached = trie.insert_reporting(cut.path, quorvane::NothingToReport{});
    if (cut.names_directory && &reached != &trie.root_node()) named.name(reached);
}

// Which nodes of a trie a listing prints: every one, or the directories
// among them as named marks them.
class ListedNodes {
public:
    ListedNodes() noexcept = default;
    explicit ListedNodes(const NamedDirectories& named) noexcept : named(&named) {}

    bool every() const noexcept { return named == nullptr; }
    bool operator()(const quorvane::PathTrieNode& node) const { return named == nullptr || named->directory(node); }

private:
    const NamedDirectories* named = nullptr;
};

// line(path) for every node below root that listed prints, depth-first
// pre-order, siblings in the map's own order: the core's walk, with the
// nodes left out that are not printed. Every node is the core's own walk.
template <typename Line>
void list_in_trie_order(const quorvane::PathTrieNode& root, const ListedNodes& listed, Line& line) {
    if (listed.every()) {
        struct Handed {};
        auto make = [&line](std::string_view path, bool) {
            line(path);
            return Handed{};
        };
        auto keep = [](Handed) {};
        quorvane::list_in_one_walk(root, make, keep);
        return;
    }
    struct Frame {
        quorvane::ChildMap::const_iterator next;
        quorvane::ChildMap::const_iterator end;
        std::size_t prefix_length;
    };
    if (!root.has_children()) return;
    quorvane::PathBuffer prefix;
    std::vector<Frame> stack;
    quorvane::prefetch_entries(root.children());
    stack.push_back({root.children().begin(), root.children().end(), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.end) {
            stack.pop_back();
            continue;
        }
        const quorvane::ChildEntry& entry = *frame.next++;
        const quorvane::PathTrieNode& child = quorvane::child_node(entry);
        quorvane::prefetch_around(frame.next, frame.end, child);
        if (!listed(child)) continue;
        prefix.cut(frame.prefix_length);
        prefix.join(quorvane::child_name(entry));
        line(prefix.view());
        if (child.has_children()) {
            quorvane::prefetch_entries(child.children());
            stack.push_back({child.children().begin(), child.children().end(), prefix.size()});
        }
    }
}

}  // namespace pathtrie_native
