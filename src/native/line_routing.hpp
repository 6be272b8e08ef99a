// The threaded road's first round: every chunk of lines split and routed
// to the tasks of the plan, chunks taken by whichever thread is free, the
// results kept per chunk so that taking them in chunk order is taking the
// lines in input order. Knows nothing of Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cut_plan.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// A line of a chunk, or the part of it that is its key: where it starts in
// the chunk (a byte offset, or a place in a list of paths), how long it
// is, and which line of the chunk it is.
struct LineRef {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t line;
};

// One chunk's lines by task, and its keys for the upper trie: each
// distinct key once, where the chunk first names it, in the chunk's order.
struct RoutedChunk {
    std::vector<std::vector<LineRef>> by_task;
    std::vector<LineRef> upper_keys;
    std::uint32_t lines = 0;

    // The room too: an assignment of nothing would keep it.
    void release() noexcept {
        std::vector<std::vector<LineRef>>().swap(by_task);
        std::vector<LineRef>().swap(upper_keys);
    }
};

// Workers look at the stop flag once per so many lines.
inline constexpr std::uint32_t check_every = (1U << 14) - 1;

// Routes one chunk. A key equal to the one before is the common case on a
// sorted listing and costs no lookup; any other is looked up among those
// the chunk has named.
template <typename Chunk>
RoutedChunk route_chunk(const Chunk& chunk, const CutPlan& plan, const JobState& state) {
    RoutedChunk routed;
    routed.by_task.resize(plan.task_count());
    std::unordered_set<std::string_view> seen_keys;
    std::string_view previous_key;
    bool any_key = false;
    std::uint32_t line_number = 0;
    chunk.for_each_line([&](std::string_view line, std::uint32_t offset) {
        if ((line_number & check_every) == check_every) state.throw_if_stopping();
        const Route route = plan.route(line);
        const std::string_view key = line.substr(0, route.key_end);
        const auto key_length = static_cast<std::uint32_t>(route.key_end);
        if (!any_key || key != previous_key) {
            if (seen_keys.insert(key).second) routed.upper_keys.push_back({offset, key_length, line_number});
            previous_key = key;
            any_key = true;
        }
        if (route.task != Route::upper_only) {
            routed.by_task[route.task].push_back({offset, static_cast<std::uint32_t>(line.size()), line_number});
        }
        ++line_number;
    });
    routed.lines = line_number;
    return routed;
}

}  // namespace pathtrie_native
