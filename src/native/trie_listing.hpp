// The trie's listing in its own order, or in byte order, as lines, and the
// node depths the cluster's shards leave to the client. Knows nothing of
// Python.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "directory_marks.hpp"
#include "path_trie.hpp"
#include "sorted_listing.hpp"

namespace pathtrie_native {

enum class Order { trie, sorted };

// How many stored components a listed path has: one per "/" and one more,
// the root's "/" being one itself.
inline std::size_t depth_of(std::string_view path) noexcept {
    if (path == "/") return 1;
    std::size_t slashes = 0;
    for (const char byte : path) slashes += byte == '/';
    return slashes + 1;
}

// line(path) for every prefix deeper than shallowest components (0: all)
// that listed prints, in the order asked. The trie's own order is the
// core's single walk, each path handed on from the walk's own buffer: the
// interleaved walks that for_each_path takes for a large tree make some
// paths before their turn, and each of those would need a string of its
// own until then, which cost more time and memory than the walks saved.
template <typename Line, typename Pause>
void list_prefixes(const quorvane::PathTrie& trie, Order order, std::size_t shallowest, Line& line,
                   Pause& pause, const ListedNodes& listed = {}) {
    auto deep_enough = [shallowest](std::string_view path) {
        return shallowest == 0 || depth_of(path) > shallowest;
    };
    auto keep = [&](std::string_view path) {
        if (deep_enough(path)) line(path);
    };
    if (order == Order::sorted && listed.every()) {
        SortedListing().run(trie, keep, pause);
        return;
    }
    if (order == Order::sorted) {
        SortedListing().run_from(trie.root_node(), keep, pause, SortedListing::NoSplice{}, listed);
        return;
    }
    list_in_trie_order(trie.root_node(), listed, keep);
}

// The number of prefixes deeper than shallowest components: the trie's
// size when that is all of them, else one walk that keeps no string.
inline std::size_t count_prefixes(const quorvane::PathTrie& trie, std::size_t shallowest) {
    if (shallowest == 0) return trie.size();
    std::size_t count = 0;
    auto deep_enough = [shallowest](std::string_view path, bool) { return depth_of(path) > shallowest; };
    auto keep = [&count](bool deep) { count += deep; };
    quorvane::list_in_one_walk(trie.root_node(), deep_enough, keep);
    return count;
}

}  // namespace pathtrie_native
