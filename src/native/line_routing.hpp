// The threaded road's first round: every chunk of lines split and routed
// to the tasks of the plan, chunks taken by whichever thread is free, the
// results kept per chunk so that taking them in chunk order is taking the
// lines in input order. Knows nothing of Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cut_plan.hpp"
#include "depth_limit.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// A line of a chunk as the run stores it (cut to its depth), or the part
// of it that is its key: where it starts in the chunk (a byte offset, or a
// place in a list of paths), how long it is, and which line of the chunk
// it is; for a line, how much of it is its key; and what the depth's cut
// says of the line (for a key, only when the line ends above every cut
// point and the key is the whole line).
struct LineRef {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t line : 29;
    std::uint32_t whole_line : 1 = 0;
    std::uint32_t names_directory : 1 = 0;
    std::uint32_t at_limit : 1 = 0;
    std::uint32_t key_length = 0;

    CutPath cut(std::string_view text) const noexcept { return {text, names_directory != 0, at_limit != 0}; }
};

// Lines a chunk may hold: a line's number must fit LineRef.
inline constexpr std::size_t most_lines_in_chunk = std::size_t{1} << 29;

// One chunk's lines by task, side by side in one array (each task's in
// the chunk's order), and its keys for the upper trie: each distinct key
// once, where the chunk first names it, in the chunk's order. One array
// rather than one per task: a chunk's routes are reused for later chunks,
// and a list per task would each keep the room of the most lines it ever
// took (a sorted listing gives nearly all of a chunk to one task).
struct RoutedChunk {
    std::vector<LineRef> task_lines;
    std::vector<std::uint32_t> task_ends;  // where each task's lines end in task_lines
    std::vector<LineRef> upper_keys;
    std::uint32_t lines = 0;

    std::span<const LineRef> of_task(std::uint32_t task) const noexcept {
        const std::uint32_t start = task == 0 ? 0 : task_ends[task - 1];
        return std::span<const LineRef>(task_lines).subspan(start, task_ends[task] - start);
    }

    // Emptied for another chunk, its room kept.
    void clear() noexcept {
        task_lines.clear();
        task_ends.clear();
        upper_keys.clear();
        lines = 0;
    }
};

// What a router keeps from one chunk to the next: the lines in the
// chunk's order with their tasks, before they go side by side by task,
// and the keys and lines the chunk has named.
struct RoutingRoom {
    std::vector<LineRef> in_order;
    std::vector<std::uint32_t> task_of;
    std::unordered_set<std::string_view> seen_keys;
    std::unordered_set<std::string_view> seen_lines;

    void clear() noexcept {
        in_order.clear();
        task_of.clear();
        seen_keys.clear();
        seen_lines.clear();
    }
};

// Workers look at the stop flag once per so many lines.
inline constexpr std::uint32_t check_every = (1U << 14) - 1;

// Routes one chunk into routed, each line cut to the run's depth first. A
// key equal to the one before is the common case on a sorted listing and
// costs no lookup; any other is looked up among those the chunk has named.
// A line that ends above every cut point is its own key, kept with what
// its cut says (whether it names a directory), so that it is looked up
// among the whole lines, not the keys: the same bytes may mean another
// directory.
template <typename Chunk>
void route_chunk(const Chunk& chunk, const CutPlan& plan, const DepthLimit& limit, const JobState& state,
                 RoutingRoom& room, RoutedChunk& routed) {
    routed.clear();
    room.clear();
    std::string_view previous_key;
    bool any_key = false;
    std::uint32_t line_number = 0;
    chunk.for_each_line([&](std::string_view whole, std::uint32_t offset) {
        if ((line_number & check_every) == check_every) state.throw_if_stopping();
        const CutPath cut = limit.cut(whole);
        const std::string_view line = cut.path;
        const Route route = plan.route(line);
        const auto key_length = static_cast<std::uint32_t>(route.key_end);
        const auto length = static_cast<std::uint32_t>(line.size());
        const std::uint32_t directory = cut.names_directory ? 1 : 0;
        const std::uint32_t at_limit = cut.at_limit ? 1 : 0;
        if (route.task == Route::upper_only) {
            if (room.seen_lines.insert(whole).second) {
                routed.upper_keys.push_back({offset, length, line_number, 1, directory, at_limit, key_length});
            }
            ++line_number;
            return;
        }
        const std::string_view key = line.substr(0, route.key_end);
        if (!any_key || key != previous_key) {
            if (room.seen_keys.insert(key).second) routed.upper_keys.push_back({offset, key_length, line_number});
            previous_key = key;
            any_key = true;
        }
        room.in_order.push_back({offset, length, line_number, 0, directory, at_limit, key_length});
        room.task_of.push_back(route.task);
        ++line_number;
    });
    routed.lines = line_number;
    // Counted by task, then placed, each task's lines keeping their order.
    routed.task_ends.assign(plan.task_count(), 0);
    for (const std::uint32_t task : room.task_of) ++routed.task_ends[task];
    std::uint32_t end = 0;
    for (std::uint32_t& task_end : routed.task_ends) {
        end += task_end;
        task_end = end - task_end;  // for now where the task's lines start
    }
    routed.task_lines.resize(room.in_order.size());
    for (std::size_t at = 0; at < room.in_order.size(); ++at) {
        routed.task_lines[routed.task_ends[room.task_of[at]]++] = room.in_order[at];
    }
}

}  // namespace pathtrie_native
