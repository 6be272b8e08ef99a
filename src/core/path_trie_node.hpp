// One node of the trie and the map of its children, and the hints that ask
// for a node's or a map's memory ahead of a walk. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <functional>
#include <memory_resource>
#include <string_view>
#include <unordered_map>

#include "component_name.hpp"

namespace quorvane {

// The standard string hash. Wrapped rather than named directly because
// libstdc++ treats std::hash<std::string_view> as slow to compute: it then
// stores every hash code in the node (8 more bytes per entry) and scans
// maps of up to 20 entries one by one, node after node, which measured
// twice as slow as hashing on large trees built in random order.
struct ComponentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
    std::size_t operator()(const ComponentName& name) const noexcept {
        return (*this)(name.view());
    }
};

class PathTrieNode;

// Keys hold short names themselves and view longer ones copied into the
// trie's arena; each entry's node is owned by that entry alone, and lives in
// the same arena.
using ChildMap = std::pmr::unordered_map<ComponentName, PathTrieNode*, ComponentHash,
                                         std::equal_to<>>;
using ChildEntry = ChildMap::value_type;

class PathTrieNode {
public:
    // A map takes no memory before its first entry, so making one cannot fail.
    explicit PathTrieNode(std::pmr::memory_resource* arena) noexcept : map(arena) {}
    // Not copyable or movable: walkers hold positions inside the maps.
    PathTrieNode(const PathTrieNode&) = delete;
    PathTrieNode& operator=(const PathTrieNode&) = delete;

    bool has_children() const noexcept { return !map.empty(); }
    // Only for a node that has children, or for one about to get its first.
    const ChildMap& children() const noexcept { return map; }
    ChildMap& children() noexcept { return map; }

private:
    ChildMap map;  // one entry per distinct child name
};

inline std::string_view child_name(const ChildEntry& entry) noexcept { return entry.first.view(); }
inline const PathTrieNode& child_node(const ChildEntry& entry) noexcept { return *entry.second; }

// A hint that the memory at address is wanted soon, where the compiler
// offers one; it changes no value.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    static_cast<void>(address);
#endif
}

// Both lines of an object that may straddle two.
template <typename T>
void prefetch_object(const T& object) noexcept {
    prefetch(&object);
    prefetch(reinterpret_cast<const std::byte*>(&object + 1) - 1);
}

// What entering the node reads first.
inline void prefetch_node(const PathTrieNode& node) noexcept { prefetch_object(node); }

inline void prefetch_entry(const ChildEntry& entry) noexcept { prefetch_object(entry); }

// A map lists its entries in an order unrelated to where they lie, so the
// next entry and the node of the current one are each a cache miss of their
// own. Asked for as soon as the current entry is read, both misses overlap
// the work of making its path.
inline void prefetch_around(ChildMap::const_iterator next, ChildMap::const_iterator end,
                            const PathTrieNode& child) noexcept {
    prefetch_node(child);
    if (next != end) prefetch(&*next);
}

// Once a tree is out of the cache, one entry ahead (prefetch_around) still
// leaves a walk waiting for one miss after another. A map's bucket array
// names nearly all its entries at once, as the entry before each bucket's
// first one: read one bucket after the other, those loads do not wait for
// each other, and the entries and their nodes are all on their way before
// the walk reaches them. A map of more buckets (over some 8,000 entries,
// near a megabyte with their nodes) would not keep them in the cache that
// long.
inline void prefetch_entries(const ChildMap& children) noexcept {
    constexpr std::size_t most_buckets = 8192;
    const std::size_t buckets = children.bucket_count();
    if (children.empty() || buckets > most_buckets) return;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        const auto first = children.begin(bucket);
        if (first == children.end(bucket)) continue;
        // Reading the entry is what fetches it.
        prefetch_node(child_node(*first));
    }
}

}  // namespace quorvane
