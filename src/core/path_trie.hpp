// The prefix tree of slash-separated paths: insertion, clearing, its size,
// and the listing of every stored prefix, which the walks of
// path_trie_listing.hpp do. Knows nothing of Python.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "component_name.hpp"
#include "directory_index.hpp"
#include "node_arena.hpp"
#include "path_buffer.hpp"
#include "path_trie_listing.hpp"
#include "path_trie_node.hpp"

namespace quorvane {

// What PathTrie::insert_reporting hears, as the insert goes: created(end)
// for each prefix it stored anew, grew(end) for each node but the root that
// got its first child; end is the length of the path that reaches the node
// (raw bytes of it, "//" and "." included, so the caller spells the prefix
// as the listing would). The calls come shallowest first, a node's grew
// before its child's created. Whatever either throws ends the insert there,
// with every node made so far kept.
template <typename Report>
concept InsertReport = requires(Report& report, std::size_t end) {
    report.created(end);
    report.grew(end);
};

// The plain insert's report: nothing, which leaves it the code it was.
struct NothingToReport {
    void created(std::size_t) const noexcept {}
    void grew(std::size_t) const noexcept {}
};

class PathTrie {
public:
    PathTrie() : PathTrie(std::numeric_limits<std::size_t>::max()) {}
    // A trie whose directory index never has more than most_index_slots
    // slots, as if memory for more were not to be had: how the fuzz target
    // drives an index that cannot grow. Nothing else may tell the two apart.
    explicit PathTrie(std::size_t most_index_slots)
        : tree(std::make_unique<Tree>(most_index_slots)), most_index_slots(most_index_slots) {}

    // Not copyable: the tree has a single owner. Movable for the bindings.
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;
    PathTrie(PathTrie&&) noexcept = default;
    PathTrie& operator=(PathTrie&&) noexcept = default;

    // Stores a node for every prefix of the path. Components are split at
    // "/"; empty ones and "." are dropped, ".." is an ordinary name, and an
    // absolute path hangs under the root's entry named "/".
    void insert(std::string_view path) { insert_reporting(path, NothingToReport{}); }

    // insert, telling report which nodes it made and which got their first
    // child: a caller can print each prefix as the input first names it, or
    // each directory as the first path below it arrives, with no walk of
    // the trie. Gives the node the whole path reaches (the root for a path
    // of no names).
    //
    // The trail goes first: on a sorted listing it nearly always reaches the
    // path's directory, and costs less than a probe of the index. Where it
    // falls short, the index may know the directory; what is left below the
    // node either reached is looked up one component at a time.
    template <InsertReport Report>
    const PathTrieNode& insert_reporting(std::string_view path, Report&& report) {
        if (path.empty()) return tree->root;
        const std::size_t last_slash = last_slash_of(path);
        const std::size_t directory_length = last_slash == 0 ? 1 : last_slash;
        const std::string_view directory = path.substr(0, directory_length);
        const bool indexable = last_slash != std::string_view::npos && indexed_key(directory);
        // Where the trail fell short last time, it likely will again: the
        // probe is asked for before the trail is even read.
        const std::uint64_t directory_hash =
            indexable && tree->trail_fell_short ? DirectoryIndex::hash(directory) : 0;
        if (directory_hash != 0) tree->index.prefetch_slots(directory_hash);
        auto [node, position, kept] = tree->trail.resume(path, tree->root);
        tree->trail_fell_short = last_slash != std::string_view::npos && position < directory_length;
        Directory* indexed = nullptr;
        std::size_t indexed_slash = last_slash;  // the "/" just past the indexed directory
        if (tree->trail_fell_short && indexable) {
            const std::uint64_t hash = directory_hash != 0 ? directory_hash : DirectoryIndex::hash(directory);
            indexed = find_directory(directory, hash, path.substr(last_slash + 1));
        }
        if (tree->trail_fell_short && indexed == nullptr) {
            indexed = find_ancestor(path, last_slash, position, indexed_slash);
        }
        tree->trail.follow(path, kept);
        std::size_t node_length = position;  // the bytes of path that reach node
        if (indexed != nullptr) {
            node = indexed->owner();
            node_length = indexed_slash == 0 ? 1 : indexed_slash;
            tree->trail.record(node_length, *node);
            // What is left starts past that "/": the last name alone, when
            // the directory itself was found.
            position = indexed_slash + 1;
        } else if (last_slash != std::string_view::npos && position == directory_length) {
            position = last_slash + 1;  // the trail reached the directory
        }
        if (position == 0 && path.front() == '/') {
            node = &descend(*node, {}, root_name, 1, report);
            position = node_length = 1;
        }
        while (position < path.size()) {
            // Past the last "/", the rest is one name.
            const std::size_t end = last_slash == std::string_view::npos || position > last_slash
                                        ? path.size()
                                        : path.find('/', position);
            const std::string_view component = path.substr(position, end - position);
            if (!component.empty() && component != ".") {
                node = &descend(*node, path.substr(0, node_length), component, end, report);
                node_length = end;
            }
            position = end + 1;
        }
        return *node;
    }

    // The fresh tree comes first, so running out of memory here changes nothing.
    void clear() {
        auto fresh = std::make_unique<Tree>(most_index_slots);
        std::swap(tree, fresh);
        ++modifications;
    }

    // Calls make(path, ascii) for every node but the root, and hands each
    // result to keep, depth-first pre-order, siblings in the map's own
    // order. The view lasts until make returns; ascii tells whether every
    // byte of it is ASCII, known from the names alone, so that the caller
    // need not scan the whole path. make may be called ahead of keep's
    // order, with results held meanwhile. The trie must not change until
    // the listing is done.
    template <typename Make, typename Keep>
    void for_each_path(Make&& make, Keep&& keep) const {
        if (size() < interleaving_from) {
            list_in_one_walk(tree->root, make, keep);
            return;
        }
        InterleavedListing<std::remove_reference_t<Make>, std::remove_reference_t<Keep>>(
            tree->root, make, keep)
            .run();
    }

    // A smaller tree is likely still in the cache, where a walk has few
    // misses to hide and interleaving only adds its bookkeeping: a 22,000
    // path listing took twice as long per path that way once warm.
    static constexpr std::size_t interleaving_from = 50'000;

    // One string per node but the root, in for_each_path's order.
    std::vector<std::string> get_all_unique_paths() const {
        std::vector<std::string> result;
        result.reserve(size());
        for_each_path([](std::string_view path, bool) { return std::string(path); },
                      [&result](std::string&& path) { result.push_back(std::move(path)); });
        return result;
    }

    // The number of stored prefixes: nodes but the root.
    std::size_t size() const noexcept { return tree->nodes; }

    const PathTrieNode& root_node() const noexcept { return tree->root; }

    // Grows whenever the tree changes shape (a node added, or clear), so
    // that an unfinished walk can tell its positions are no longer valid.
    std::uint64_t modification_count() const noexcept { return modifications; }

private:
    static constexpr std::string_view root_name = "/";

    // The previous insert's path and the node each of its stored components
    // reached. Listings are mostly sorted, so the next path usually shares
    // all its leading components with the previous one: those need no
    // lookups at all.
    class Trail {
    public:
        struct Resume {
            PathTrieNode* node;     // the deepest node the two paths share
            std::size_t position;   // where in the new path to go on from it
            std::size_t kept;       // steps of the previous path still valid
        };

        Resume resume(std::string_view path, PathTrieNode& root) const noexcept {
            const std::size_t shared = common_prefix_length(path, previous);
            std::size_t kept = steps.size();
            while (kept > 0 && steps[kept - 1].end > shared) --kept;
            // Only the deepest candidate can end inside a longer name of the
            // new path; the ones above it end at a "/" both paths share.
            if (kept > 0 && !ends_component(path, steps[kept - 1].end)) --kept;
            if (kept == 0) return {&root, 0, 0};
            return {steps[kept - 1].node, steps[kept - 1].end, kept};
        }

        // The new path replaces the previous one, keeping the steps they
        // share. Should copying it fail, nothing has changed yet.
        void follow(std::string_view path, std::size_t kept) {
            previous.assign(path);
            steps.resize(kept);
        }

        // Each step stands on its own (a node and the length of path that
        // reaches it), so one lost to a failed allocation costs lookups later,
        // never a wrong node.
        void record(std::size_t end, PathTrieNode& node) noexcept {
            try {
                steps.push_back({end, &node});
            } catch (const std::bad_alloc&) {
            }
        }

    private:
        struct Step {
            std::size_t end;  // offset just past the component in the path
            PathTrieNode* node;
        };

        // Sixteen or eight bytes per comparison: a path of a listing shares
        // most of its length with the one before. The chunk that differs
        // tells at once which byte does, without a loop over its bytes.
        static std::size_t common_prefix_length(std::string_view a, std::string_view b) noexcept {
            const std::size_t limit = std::min(a.size(), b.size());
            std::size_t at = 0;
#if defined(__SSE2__)
            for (; at + 16 <= limit; at += 16) {
                const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + at));
                const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + at));
                const auto equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(left, right)));
                if (equal != 0xFFFFU) return at + static_cast<std::size_t>(std::countr_one(equal));
            }
#endif
            for (; at + sizeof(std::uint64_t) <= limit; at += sizeof(std::uint64_t)) {
                std::uint64_t left;
                std::uint64_t right;
                std::memcpy(&left, a.data() + at, sizeof left);
                std::memcpy(&right, b.data() + at, sizeof right);
                if (left == right) continue;
                if constexpr (std::endian::native == std::endian::little) {
                    return at + first_differing_byte(left, right);
                }
                break;
            }
            // The last few bytes as the word that ends at the limit: the
            // bytes it shares with the chunks above are equal already.
            if (std::endian::native == std::endian::little && at < limit && limit >= sizeof(std::uint64_t)) {
                const std::size_t last = limit - sizeof(std::uint64_t);
                std::uint64_t left;
                std::uint64_t right;
                std::memcpy(&left, a.data() + last, sizeof left);
                std::memcpy(&right, b.data() + last, sizeof right);
                return left == right ? limit : last + first_differing_byte(left, right);
            }
            while (at < limit && a[at] == b[at]) ++at;
            return at;
        }

        // Of two different words read from memory on a little-endian machine.
        static std::size_t first_differing_byte(std::uint64_t left, std::uint64_t right) noexcept {
            return static_cast<std::size_t>(std::countr_zero(left ^ right)) / 8;
        }

        // Whether a recorded step ending at end is a whole component of path
        // too: the name stops there, or it is the root's "/".
        static bool ends_component(std::string_view path, std::size_t end) noexcept {
            return end == path.size() || path[end] == '/' || path[end - 1] == '/';
        }

        std::string previous;
        std::vector<Step> steps;  // one per stored component, shallowest first
    };

    // Everything a clear replaces at once: the arena and all it holds, and
    // the trail and the index, whose nodes die with it. No node's destructor
    // ever runs: every byte a node or its map owns is in the arena, which
    // frees them all in one pass over its blocks, whatever the depth of the
    // tree.
    struct Tree {
        explicit Tree(std::size_t most_index_slots) noexcept : index(most_index_slots) {}

        NodeArena arena;  // declared first: it outlives the rest
        PathTrieNode root;
        Trail trail;
        DirectoryIndex index;
        std::size_t nodes = 0;
        bool trail_fell_short = false;  // whether the last insert's trail missed its directory

        // The arena's copy of a name too long to be held in its key.
        char* copy_name(std::string_view name) {
            auto* bytes = static_cast<char*>(arena.allocate(name.size(), 1));
            std::memcpy(bytes, name.data(), name.size());
            return bytes;
        }

        // An empty map for a node about to get its first child, with the
        // path that reaches the node as its key in the index, if it may be
        // one (indexed_key) and the directory may keep one.
        Directory& make_directory(PathTrieNode& node, std::string_view path) {
            if (!indexed_key(path) || !Directory::may_keep_key(node)) path = {};
            void* memory =
                arena.allocate_kept(Directory::bytes_with_key(path.size()), alignof(Directory));
            auto* directory =
                std::construct_at(static_cast<Directory*>(memory), arena, node, path.size());
            if (!path.empty()) std::memcpy(directory->key_bytes(), path.data(), path.size());
            return *directory;
        }
    };

    // Where the last "/" of path is, or npos: eight bytes at a time from
    // the end, since the last name is short beside its directories.
    static std::size_t last_slash_of(std::string_view path) noexcept {
        std::size_t end = path.size();
        if constexpr (std::endian::native == std::endian::little) {
            constexpr std::uint64_t slashes = 0x2F2F2F2F2F2F2F2FU;
            constexpr std::uint64_t low_bits = 0x7F7F7F7F7F7F7F7FU;
            for (; end >= sizeof(std::uint64_t); end -= sizeof(std::uint64_t)) {
                std::uint64_t word;
                std::memcpy(&word, path.data() + end - sizeof word, sizeof word);
                const std::uint64_t differs = word ^ slashes;
                // The high bit of each byte that equals "/", exactly: no
                // carry crosses from one byte into the next.
                const std::uint64_t equal = ~(((differs & low_bits) + low_bits) | differs | low_bits);
                if (equal != 0) {
                    return end - sizeof word + (63 - std::countl_zero(equal)) / 8;
                }
            }
        }
        while (end > 0) {
            if (path[--end] == '/') return end;
        }
        return std::string_view::npos;
    }

    // Each directory keeps its own path, so a deep one costs the square of
    // its depth; past this length a directory goes without, and its paths
    // take the trail or one lookup per component. Nearly every directory of
    // a real listing is shorter.
    static constexpr std::size_t longest_indexed = 256;
    static_assert(longest_indexed <= Directory::longest_key);

    static bool indexed_key(std::string_view path) noexcept {
        return !path.empty() && path.size() <= longest_indexed;
    }

    // The directory path names, if the index knows it. In a large tree the
    // last name's hash is made while the index is read, and the first reads
    // of its lookup are asked for as soon as the directory is there. A
    // smaller tree is likely in the cache, where that only hashes the name
    // twice: the map hashes it again.
    Directory* find_directory(std::string_view path, std::uint64_t hash,
                              std::string_view last_name) const noexcept {
        if (size() < prefetching_from) return tree->index.find(path, hash);
        const std::size_t name_hash = ComponentHash{}(last_name);
        Directory* found = tree->index.find(path, hash);
        if (found != nullptr) prefetch_lookup(found->children, name_hash);
        return found;
    }
    static constexpr std::size_t prefetching_from = 50'000;

    // A directory new to the tree is most often in one the tree has: going
    // up from it, one probe of the index per directory, costs less than
    // going down from the deepest node the trail reached, one lookup per
    // name. The deepest directory of path below that node and above the
    // one whose "/" is at slash, if the index knows one; found_slash is then
    // the "/" that ends it (or, for the root's "/", that "/" itself).
    Directory* find_ancestor(std::string_view path, std::size_t slash, std::size_t reached,
                             std::size_t& found_slash) const noexcept {
        while (slash != 0 && slash != std::string_view::npos) {
            slash = path.rfind('/', slash - 1);
            if (slash == std::string_view::npos) break;
            const std::size_t length = slash == 0 ? 1 : slash;
            if (length <= reached) break;
            // An empty name ends no stored directory's key.
            if (slash > 0 && path[slash - 1] == '/') continue;
            const std::string_view key = path.substr(0, length);
            if (!indexed_key(key)) continue;
            if (Directory* found = tree->index.find(key, DirectoryIndex::hash(key))) {
                found_slash = slash;
                return found;
            }
        }
        return nullptr;
    }

    // The child named name of the node that path reaches, made if need be,
    // noted in the trail as reached by the path up to end.
    // The report hears of it after the trail, so a throw leaves the trail
    // whole. The root is reached by no bytes and is no prefix: its growth
    // is not reported.
    template <typename Report>
    PathTrieNode& descend(PathTrieNode& node, std::string_view path, std::string_view name,
                          std::size_t end, Report& report) {
        const bool was_leaf = !node.has_children();
        const std::size_t before = tree->nodes;
        PathTrieNode& child = get_or_create_child(node, path, name);
        tree->trail.record(end, child);
        if (was_leaf && !path.empty()) report.grew(path.size());
        if (tree->nodes != before) report.created(end);
        return child;
    }

    // One lookup finds or adds the child, so the name is hashed once. A
    // node's first child brings its map, and a name too long for its key is
    // copied into the arena; the copy, the arena's latest bytes, is given
    // back if the name was there already. Should the entry not be added,
    // the node gives up the map again, so no node ever holds an empty one.
    // Made in that order, the map, a long name and the entry sit side by
    // side. The map joins the index only once it has its entry, and only if
    // it kept its path as a key: the root's, reached by no bytes, never is.
    PathTrieNode& get_or_create_child(PathTrieNode& node, std::string_view path, std::string_view name) {
        Directory* made = node.has_children() ? nullptr : &tree->make_directory(node, path);
        if (made != nullptr) node.hold(made);
        char* copy = nullptr;
        std::pair<ChildMap::iterator, bool> found;
        try {
            copy = ComponentName::fits_held(name) ? nullptr : tree->copy_name(name);
            const ComponentName key =
                copy == nullptr ? ComponentName::held(name) : ComponentName::borrowed({copy, name.size()});
            found = node.children().try_emplace(key);
        } catch (...) {
            if (made != nullptr) node.hold(nullptr);
            throw;
        }
        auto [entry, added] = found;
        if (added) {
            note_new_node();
            if (made != nullptr && !made->key().empty()) tree->index.add(*made, DirectoryIndex::hash(path));
        } else if (copy != nullptr) {
            tree->arena.give_back(copy, name.size(), 1);
        }
        return entry->second;
    }

    void note_new_node() noexcept {
        ++tree->nodes;
        ++modifications;
    }

    std::unique_ptr<Tree> tree;  // never empty while the trie lives
    std::size_t most_index_slots;
    std::uint64_t modifications = 0;
};

}  // namespace quorvane
