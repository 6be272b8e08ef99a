// The lazy depth-first walk over a PathTrie: one path per step, with ".."
// resolved against the path above it. Knows nothing of Python.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "path_trie.hpp"

namespace quorvane {

struct TraversalFrame {
    const PathTrieNode* node;         // whose children this frame walks
    ChildMap::const_iterator cursor;  // the entry to visit next
    ChildMap::const_iterator end;
    std::string prefix;               // the path yielded for node; "" for the root
};

class PathTrieIterator {
public:
    explicit PathTrieIterator(const PathTrie& trie)
        : trie(&trie), expected_modifications(trie.modification_count()) {
        push_frame(trie.root_node(), "");
    }

    PathTrieIterator(const PathTrieIterator&) = default;
    PathTrieIterator& operator=(const PathTrieIterator&) = default;

    // The source is left finished, with an empty stack.
    PathTrieIterator(PathTrieIterator&& other) noexcept
        : trie(other.trie),
          expected_modifications(other.expected_modifications),
          stack(std::move(other.stack)) {
        other.stack.clear();
    }
    PathTrieIterator& operator=(PathTrieIterator&& other) noexcept {
        trie = other.trie;
        expected_modifications = other.expected_modifications;
        stack = std::move(other.stack);
        other.stack.clear();
        return *this;
    }

    // One step: the next path, or nothing once the walk is finished. Throws
    // std::runtime_error, and is finished from then on, when the trie
    // changed under an unfinished walk: its positions may point into freed
    // nodes or a reorganised map.
    std::optional<std::string> next() {
        if (!stack.empty() && trie->modification_count() != expected_modifications) {
            stack.clear();
            throw std::runtime_error("PathTrie changed during iteration");
        }
        while (!stack.empty() && stack.back().cursor == stack.back().end) stack.pop_back();
        if (stack.empty()) return std::nullopt;

        TraversalFrame& frame = stack.back();
        // The cursor moves first: should building the path fail, the walk
        // goes on after this child instead of failing on it forever.
        const auto& [name, child] = *frame.cursor++;
        std::string path = child_path(frame.prefix, name);
        push_frame(*child, path);
        return path;
    }

private:
    static constexpr std::string_view parent_name = "..";

    void push_frame(const PathTrieNode& node, const std::string& prefix) {
        if (node.children.empty()) return;
        stack.push_back({&node, node.children.begin(), node.children.end(), prefix});
    }

    // ".." steps back one component, never above "/"; any other name is
    // joined with a "/" unless the prefix is empty or already ends in one.
    static std::string child_path(const std::string& prefix, std::string_view name) {
        if (name == parent_name) {
            const auto last_slash = prefix.rfind('/');
            if (last_slash == std::string::npos || last_slash == 0) return "/";
            return prefix.substr(0, last_slash);
        }
        std::string path;
        const bool needs_separator = !prefix.empty() && prefix.back() != '/';
        path.reserve(prefix.size() + needs_separator + name.size());
        path.append(prefix);
        if (needs_separator) path.push_back('/');
        path.append(name);
        return path;
    }

    const PathTrie* trie;  // kept alive by the binding's keep-alive link
    std::uint64_t expected_modifications;
    std::deque<TraversalFrame> stack;  // root's frame at the front, deepest at the back
};

}  // namespace quorvane
