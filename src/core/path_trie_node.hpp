// One node of the trie and the map of its children, and the hints that ask
// for a node's or a map's memory ahead of a walk or a lookup. Knows nothing
// of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "component_name.hpp"
#include "node_arena.hpp"

namespace quorvane {

// The standard string hash, wrapped rather than named directly: libstdc++
// takes std::hash<std::string_view> for slow to compute and then scans maps
// of up to 20 entries one by one, which measured twice as slow as hashing
// on large trees built in random order. Hashing a stored name is left
// free to throw for the one reason that libstdc++ then keeps each entry's
// hash code beside it (8 more bytes): a lookup compares codes before
// names, and walking a bucket tells where it ends without hashing every
// name in it again. The codes and the buckets are the same either way, so
// the order of the entries is too.
struct ComponentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
    std::size_t operator()(const ComponentName& name) const {  // not noexcept: see above
        return (*this)(name.view());
    }
};

// The choice above, held where the library's own traits can be read.
#if defined(__GLIBCXX__)
static_assert(std::__cache_default<ComponentName, ComponentHash>::value,
              "the map keeps each entry's hash code");
static_assert(std::__detail::_Hashtable_hash_traits<ComponentHash>::__small_size_threshold() == 0,
              "the map hashes a name even when it holds few entries");
#endif

class PathTrieNode;

// Keys hold short names themselves and view longer ones copied into the
// trie's arena. Each entry holds its child node itself.
using ChildMap = std::unordered_map<ComponentName, PathTrieNode, ComponentHash, std::equal_to<>,
                                   ArenaAllocator<std::pair<const ComponentName, PathTrieNode>>>;
using ChildEntry = ChildMap::value_type;

class Directory;

// Most nodes are leaves, so a node is only the place of its map, which it
// gets with its first child. A leaf costs its entry in the parent's map and
// nothing more, and telling a leaf reads nothing beyond that entry.
class PathTrieNode {
public:
    PathTrieNode() noexcept = default;
    // Not copyable or movable: walkers and the trail hold its address.
    PathTrieNode(const PathTrieNode&) = delete;
    PathTrieNode& operator=(const PathTrieNode&) = delete;

    bool has_children() const noexcept { return directory_ != nullptr; }
    // Only for a node that has children.
    inline const ChildMap& children() const noexcept;
    inline ChildMap& children() noexcept;

    Directory* directory() const noexcept { return directory_; }
    // The map is never empty while the node holds it: one that could not
    // get its first entry is given up again.
    void hold(Directory* directory) noexcept { directory_ = directory; }

private:
    Directory* directory_ = nullptr;
};

// A word of an address and a 16-bit tag above it, for the index's slots and
// a directory's header. User-space addresses of the usual 64-bit systems stay
// below 2^47 (2^48 on some), so the top 16 bits are free; an address that
// reaches them cannot be held (holds), and whoever would keep it goes
// without: such a directory is simply not indexed.
class TaggedAddress {
public:
    using Word = std::uint64_t;
    static_assert(sizeof(std::uintptr_t) <= sizeof(Word), "an address fits in a word");
    static constexpr unsigned tag_shift = 48;

    static bool holds(const void* address) noexcept { return (word_of(address) >> tag_shift) == 0; }
    // Only for an address that it holds, and a tag below 2^16.
    static Word make(const void* address, std::uint64_t tag) noexcept {
        return word_of(address) | (tag << tag_shift);
    }
    static std::uint64_t tag(Word word) noexcept { return word >> tag_shift; }
    template <typename T>
    static T* address(Word word) noexcept {
        return reinterpret_cast<T*>(static_cast<std::uintptr_t>(word & address_mask));
    }

private:
    static constexpr Word address_mask = (Word{1} << tag_shift) - 1;
    static Word word_of(const void* address) noexcept {
        return static_cast<Word>(reinterpret_cast<std::uintptr_t>(address));
    }
};

// A node's map, in the arena, followed there by the bytes of the path that
// first reached the node (its key in the directory index). Knowing its node,
// a directory found by that path is all an insert needs to go on below it.
class Directory {
public:
    // A key is short (the trie indexes none longer than 256 bytes), so its
    // length shares one word with the node: the header past the map is
    // eight bytes.
    static constexpr std::size_t longest_key = 0xFFFF;

    // Only a directory that may hold its owner keeps a key; one without is
    // never indexed, and nothing then reads its owner.
    static bool may_keep_key(const PathTrieNode& owner) noexcept { return TaggedAddress::holds(&owner); }

    // A key_length above zero only for an owner that may_keep_key, and at
    // most longest_key.
    Directory(NodeArena& arena, PathTrieNode& owner, std::size_t key_length) noexcept
        : children(ChildMap::allocator_type(arena)),
          owner_and_key_length(key_length == 0 ? 0 : TaggedAddress::make(&owner, key_length)) {}
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // The bytes for its key come right after it, so a lookup that reaches
    // it compares them without another miss.
    static std::size_t bytes_with_key(std::size_t key_length) noexcept {
        return sizeof(Directory) + key_length;
    }
    char* key_bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    std::string_view key() const noexcept {
        return {reinterpret_cast<const char*>(this + 1), TaggedAddress::tag(owner_and_key_length)};
    }
    // Only for a directory with a key.
    PathTrieNode* owner() const noexcept { return TaggedAddress::address<PathTrieNode>(owner_and_key_length); }

    // What reading the key reads: its length, and the line after, which
    // holds the rest of nearly every key.
    void prefetch_key() const noexcept;

    ChildMap children;  // one entry per distinct child name

private:
    TaggedAddress::Word owner_and_key_length;  // none and 0 without a key
};

inline const ChildMap& PathTrieNode::children() const noexcept { return directory_->children; }
inline ChildMap& PathTrieNode::children() noexcept { return directory_->children; }

inline std::string_view child_name(const ChildEntry& entry) noexcept { return entry.first.view(); }
inline const PathTrieNode& child_node(const ChildEntry& entry) noexcept { return entry.second; }

// A hint that the memory at address is wanted soon, where the compiler
// offers one; it changes no value.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    static_cast<void>(address);
#endif
}

inline void Directory::prefetch_key() const noexcept {
    const auto length = reinterpret_cast<std::uintptr_t>(&owner_and_key_length);
    prefetch(reinterpret_cast<const void*>(length));
    prefetch(reinterpret_cast<const void*>(length + 64));
}

// Both lines of an object that may straddle two.
template <typename T>
void prefetch_object(const T& object) noexcept {
    prefetch(&object);
    prefetch(reinterpret_cast<const std::byte*>(&object + 1) - 1);
}

// What entering the node reads first: its map, if it has one. The node
// itself is inside the entry that names it, which its walker already holds.
inline void prefetch_node(const PathTrieNode& node) noexcept {
    if (const Directory* directory = node.directory()) prefetch_object(directory->children);
}

inline void prefetch_entry(const ChildEntry& entry) noexcept { prefetch_object(entry); }

// What looking up a name of this hash in map reads, asked for before the
// lookup hashes the name itself: the entry its bucket starts with, and the
// map's first entry, which adding to an empty bucket reads as well. Only the
// map's own interface is used, and at once: no position outlives the call,
// so a later rehash frees nothing that is read.
inline void prefetch_lookup(const ChildMap& map, std::size_t name_hash) noexcept {
    const std::size_t bucket = name_hash % map.bucket_count();
    const auto first = map.begin(bucket);
    if (first != map.end(bucket)) prefetch_entry(*first);
    if (!map.empty()) prefetch_entry(*map.begin());
}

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
