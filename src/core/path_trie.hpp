// The prefix tree of slash-separated paths: insertion, clearing, its size,
// and the listing of every stored prefix, which the walks of
// path_trie_listing.hpp do. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "component_name.hpp"
#include "node_arena.hpp"
#include "path_buffer.hpp"
#include "path_trie_listing.hpp"
#include "path_trie_node.hpp"

namespace quorvane {

class PathTrie {
public:
    PathTrie() : tree(std::make_unique<Tree>()) {}

    // Not copyable: the tree has a single owner. Movable for the bindings.
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;
    PathTrie(PathTrie&&) noexcept = default;
    PathTrie& operator=(PathTrie&&) noexcept = default;

    // Stores a node for every prefix of the path. Components are split at
    // "/"; empty ones and "." are dropped, ".." is an ordinary name, and an
    // absolute path hangs under the root's entry named "/".
    void insert(std::string_view path) {
        if (path.empty()) return;
        auto [node, position, kept] = tree->trail.resume(path, *tree->root);
        tree->trail.follow(path, kept);
        if (position == 0 && path.front() == '/') {
            position = 1;
            node = &descend(*node, root_name, position);
        }
        while (position < path.size()) {
            std::size_t end = path.find('/', position);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view component = path.substr(position, end - position);
            if (!component.empty() && component != ".") node = &descend(*node, component, end);
            position = end + 1;
        }
    }

    // The fresh tree comes first, so running out of memory here changes nothing.
    void clear() {
        auto fresh = std::make_unique<Tree>();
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
            list_in_one_walk(*tree->root, make, keep);
            return;
        }
        InterleavedListing<std::remove_reference_t<Make>, std::remove_reference_t<Keep>>(
            *tree->root, make, keep)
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

    const PathTrieNode& root_node() const noexcept { return *tree->root; }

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

        // Eight bytes per comparison: a path of a listing shares most of
        // its length with the one before.
        static std::size_t common_prefix_length(std::string_view a, std::string_view b) noexcept {
            const std::size_t limit = std::min(a.size(), b.size());
            std::size_t at = 0;
            for (; at + sizeof(std::uint64_t) <= limit; at += sizeof(std::uint64_t)) {
                std::uint64_t left;
                std::uint64_t right;
                std::memcpy(&left, a.data() + at, sizeof left);
                std::memcpy(&right, b.data() + at, sizeof right);
                if (left != right) break;
            }
            while (at < limit && a[at] == b[at]) ++at;
            return at;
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
    // the trail, whose nodes die with it. No node's destructor ever runs:
    // every byte a node or its map owns is in the arena, which frees them all
    // in one pass over its blocks, whatever the depth of the tree.
    struct Tree {
        NodeArena arena;  // declared first: it outlives the rest
        PathTrieNode* root = make_node();
        Trail trail;
        std::size_t nodes = 0;
        // Arena room for the next new node, taken before the lookup that may
        // need it: once that lookup has added an entry, its node is made
        // without asking for memory, so no failure can leave an entry without
        // a node. Taken again right after it is used, it sits just before the
        // next new entry, as a node made ahead of its entry would.
        void* spare_node = nullptr;

        PathTrieNode* make_node() {
            return std::pmr::polymorphic_allocator<>(&arena).new_object<PathTrieNode>(&arena);
        }

        void ensure_spare_node() {
            if (spare_node == nullptr) {
                spare_node = arena.allocate(sizeof(PathTrieNode), alignof(PathTrieNode));
            }
        }

        PathTrieNode* node_from_spare() noexcept {
            auto* node = std::construct_at(static_cast<PathTrieNode*>(spare_node), &arena);
            spare_node = nullptr;
            return node;
        }

        // The arena's copy of a name too long to be held in its key.
        char* copy_name(std::string_view name) {
            auto* bytes = static_cast<char*>(arena.allocate(name.size(), 1));
            std::memcpy(bytes, name.data(), name.size());
            return bytes;
        }
    };

    // The child named name, made if need be, noted in the trail as reached
    // by the path up to end.
    PathTrieNode& descend(PathTrieNode& node, std::string_view name, std::size_t end) {
        PathTrieNode& child = get_or_create_child(node, name);
        tree->trail.record(end, child);
        return child;
    }

    // One lookup finds or adds the child, so the name is hashed once. A name
    // too long for its key is copied into the arena first, and the copy,
    // the arena's latest bytes, given back if the name was there already.
    // The child's memory is there before the entry is added, so a failed
    // allocation leaves no entry without a node, only unused arena bytes.
    // Made in that order, the child, a long name and the entry sit side by
    // side, so a lookup that reaches the entry finds the name and the
    // child's map close.
    PathTrieNode& get_or_create_child(PathTrieNode& node, std::string_view name) {
        tree->ensure_spare_node();
        char* copy = ComponentName::fits_held(name) ? nullptr : tree->copy_name(name);
        const ComponentName key =
            copy == nullptr ? ComponentName::held(name) : ComponentName::borrowed({copy, name.size()});
        auto [entry, added] = node.children().try_emplace(key, nullptr);
        if (added) {
            entry->second = tree->node_from_spare();
            note_new_node();
        } else if (copy != nullptr) {
            tree->arena.give_back(copy, name.size(), 1);
        }
        return *entry->second;
    }

    void note_new_node() noexcept {
        ++tree->nodes;
        ++modifications;
    }

    std::unique_ptr<Tree> tree;  // never empty while the trie lives
    std::uint64_t modifications = 0;
};

}  // namespace quorvane
