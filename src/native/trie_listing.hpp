// The trie's listing in its own order, or in byte order, as lines, and the
// node depths the cluster's shards leave to the client. Knows nothing of
// Python.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// line(path) for every prefix deeper than shallowest components (0: all),
// in the order asked. In the trie's own order the core may make a path
// before its turn and hold it meanwhile, so each is made as a string of
// its own; line gets them in the listing's order.
template <typename Line, typename Pause>
void list_prefixes(const quorvane::PathTrie& trie, Order order, std::size_t shallowest, Line& line,
                   Pause& pause) {
    auto deep_enough = [shallowest](std::string_view path) {
        return shallowest == 0 || depth_of(path) > shallowest;
    };
    if (order == Order::sorted) {
        auto keep = [&](std::string_view path) {
            if (deep_enough(path)) line(path);
        };
        SortedListing().run(trie, keep, pause);
        return;
    }
    trie.for_each_path([](std::string_view path, bool) { return std::string(path); },
                       [&](std::string&& path) {
                           if (deep_enough(path)) line(std::string_view(path));
                       });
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
