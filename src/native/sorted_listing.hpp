// The stored prefixes in byte order (as `LC_ALL=C sort` gives them), walked
// straight off the trie: no copy of the listing to sort. Knows nothing of
// Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string_view>
#include <vector>

#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "path_trie_node.hpp"

namespace pathtrie_native {

// Below one node, every path is the node's path, a "/", then a child's
// name; a child's own path and those below it ("name/...") are two runs of
// that order, since no name holds a "/". So each map's children go in as
// two keys each, the name and the name with a "/" after it (the subtree),
// and the keys in byte order are the listing's order at that level: a
// sibling "a-b" comes between "a" and "a/c", since "-" sorts before "/".
// The root's "/" entry is listed as "/" and the paths below it as "/name",
// so its subtree key is "/" itself, after the node's own.
class SortedListing {
public:
    struct NoSplice {
        bool holds(const quorvane::PathTrieNode&) const noexcept { return false; }
        bool descends(const quorvane::PathTrieNode&) const noexcept { return true; }
        void at(const quorvane::PathTrieNode&, std::string_view) const noexcept {}
    };

    struct EveryNode {
        bool operator()(const quorvane::PathTrieNode&) const noexcept { return true; }
    };

    // line(path) for every stored prefix in byte order. pause runs every
    // so many comparisons of a large sort, whose time would otherwise go
    // unchecked; whatever it throws ends the walk.
    template <typename Line, typename Pause>
    void run(const quorvane::PathTrie& trie, Line& line, Pause& pause) {
        run_from(trie.root_node(), line, pause);
    }

    // The same for the paths below node, spelt from it ("name/..."); a
    // node that splice says holds a subtree kept elsewhere (a childless
    // node of the threaded road's upper trie, at a cut point) has its
    // subtree key too, where splice.at(node, path) is called instead, as
    // it is for a node with children that splice says the walk does not
    // descend into (a subtree rendered as a piece of its own). Only
    // the nodes listed says are printed (directories only): the others get
    // no key of their own, which leaves the order of the rest as it was.
    template <typename Line, typename Pause, typename Splice = NoSplice, typename Listed = EveryNode>
    void run_from(const quorvane::PathTrieNode& node, Line& line, Pause& pause, const Splice& splice = {},
                  const Listed& listed = {}) {
        if (!node.has_children()) return;
        depth = 0;
        enter(node, 0, pause, splice, listed);
        while (depth > 0) {
            Level& level = levels[depth - 1];
            if (level.next == level.keys.size()) {
                --depth;
                continue;
            }
            const Key key = level.keys[level.next++];
            path.cut(level.prefix_length);
            path.join(key.name());
            if (!key.subtree) {
                line(path.view());
            } else if (key.node().has_children() && splice.descends(key.node())) {
                enter(key.node(), path.size(), pause, splice, listed);
            } else {
                splice.at(key.node(), path.view());
            }
        }
    }


private:
    // A key's first sixteen bytes (the name, then the subtree's "/"), zero
    // padded, as two numbers that compare as the bytes do: most keys are
    // told apart by them alone, without reading the name from its entry,
    // which is a cache miss of its own in a large map.
    struct Key {
        std::uint64_t head_high;
        std::uint64_t head_low;
        const quorvane::ChildEntry* entry;
        bool subtree;  // the paths below the node, rather than its own

        std::string_view name() const noexcept { return quorvane::child_name(*entry); }
        const quorvane::PathTrieNode& node() const noexcept { return quorvane::child_node(*entry); }
    };

    struct Level {
        std::vector<Key> keys;  // kept between walks of the same depth, with their room
        std::size_t next = 0;
        std::size_t prefix_length = 0;
    };

    static Key key_of(const quorvane::ChildEntry& entry, bool subtree) noexcept {
        std::array<unsigned char, 16> head{};
        const std::string_view name = quorvane::child_name(entry);
        const std::size_t taken = std::min(name.size(), head.size());
        std::memcpy(head.data(), name.data(), taken);
        if (const int next = suffix(name, subtree); next >= 0 && taken < head.size()) {
            head[taken] = static_cast<unsigned char>(next);
        }
        return {big_endian(head.data()), big_endian(head.data() + 8), &entry, subtree};
    }

    static std::uint64_t big_endian(const unsigned char* bytes) noexcept {
        std::uint64_t value = 0;
        for (int at = 0; at < 8; ++at) value = value << 8 | bytes[at];
        return value;
    }

    template <typename Pause, typename Splice, typename Listed>
    void enter(const quorvane::PathTrieNode& node, std::size_t prefix_length, Pause& pause, const Splice& splice,
               const Listed& listed) {
        if (levels.size() == depth) levels.emplace_back();
        Level& level = levels[depth];
        level.keys.clear();
        level.next = 0;
        level.prefix_length = prefix_length;
        const quorvane::ChildMap& children = node.children();
        // Room for one key per child: most children are leaves, with no
        // subtree key, and a directory of a million names would otherwise
        // hold twice the room it needs.
        level.keys.reserve(children.size());
        for (const quorvane::ChildEntry& entry : children) {
            const quorvane::PathTrieNode& child = quorvane::child_node(entry);
            if (listed(child)) level.keys.push_back(key_of(entry, false));
            if (child.has_children() || splice.holds(child)) level.keys.push_back(key_of(entry, true));
        }
        std::uint64_t countdown = comparisons_between_pauses;
        std::sort(level.keys.begin(), level.keys.end(), [&](const Key& a, const Key& b) {
            if (--countdown == 0) {
                countdown = comparisons_between_pauses;
                pause();
            }
            return before(a, b);
        });
        ++depth;
    }

    // The byte that follows a key's name in its paths, if any: the "/" of
    // a subtree below any name but the root's "/".
    static int suffix(std::string_view name, bool subtree) noexcept {
        return subtree && name != "/" ? '/' : -1;
    }

    // Byte order of name + suffix, bytes unsigned; a node's own key before
    // its subtree's when the two spell the same (the root's "/"). Heads
    // that differ decide as the whole keys would: zero padding sorts a
    // shorter key first unless the longer one goes on with zero bytes,
    // and then the heads tie.
    static bool before(const Key& a, const Key& b) noexcept {
        if (a.head_high != b.head_high) return a.head_high < b.head_high;
        if (a.head_low != b.head_low) return a.head_low < b.head_low;
        const std::string_view a_name = a.name();
        const std::string_view b_name = b.name();
        const std::size_t shared = std::min(a_name.size(), b_name.size());
        if (const int order = a_name.substr(0, shared).compare(b_name.substr(0, shared)); order != 0) {
            return order < 0;
        }
        const int a_next = a_name.size() > shared ? static_cast<unsigned char>(a_name[shared]) : suffix(a_name, a.subtree);
        const int b_next = b_name.size() > shared ? static_cast<unsigned char>(b_name[shared]) : suffix(b_name, b.subtree);
        if (a_next != b_next) return a_next < b_next;
        // Only the root's "/" reaches here, as its node and its subtree.
        return !a.subtree && b.subtree;
    }

    static constexpr std::uint64_t comparisons_between_pauses = std::uint64_t{1} << 20;

    quorvane::PathBuffer path;
    std::vector<Level> levels;  // the walk's stack, levels[0] the root's children
    std::size_t depth = 0;
};

}  // namespace pathtrie_native
