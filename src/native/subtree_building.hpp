// The threaded road's build: each task's trie filled with its lines in
// input order by the one thread that owns the task, and the upper trie
// with the chunks' keys in chunk order; each chunk given back once every
// thread has passed it. A task's trie holds each of its lines whole, so
// its cut points' subtrees are built exactly as the whole trie would build
// them; the directories above them it holds too, and nothing lists those.
// Knows nothing of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "cut_plan.hpp"
#include "depth_limit.hpp"
#include "input_chunks.hpp"
#include "line_routing.hpp"
#include "path_trie.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// Which thread builds which tasks: the tasks' expected loads given out
// largest first, each to the thread least loaded, which then also builds
// the upper trie if it is the least loaded at the end.
struct BuildAssignment {
    std::vector<std::vector<std::uint32_t>> tasks_of;  // per thread
    std::size_t upper_builder = 0;

    static BuildAssignment of(const CutPlan& plan, std::size_t threads) {
        BuildAssignment made;
        made.tasks_of.resize(threads);
        std::vector<std::uint64_t> load(threads, 0);
        std::vector<std::uint32_t> order(plan.task_count());
        std::iota(order.begin(), order.end(), 0U);
        const auto& loads = plan.task_loads();
        auto load_of = [&](std::uint32_t task) { return task < loads.size() ? loads[task] : 0; };
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return load_of(a) > load_of(b); });
        for (const std::uint32_t task : order) {
            const auto least = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
            made.tasks_of[least].push_back(task);
            load[least] += load_of(task) + 1;
        }
        made.upper_builder = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
        return made;
    }
};

// The tries the build fills: one per task, and the upper one.
struct BuiltTries {
    std::vector<quorvane::PathTrie> tasks;
    quorvane::PathTrie upper;
};

// Routes the chunk at place if nobody has; a builder that finds its next
// chunk taken by another routes the ones after it meanwhile, so that the
// first round keeps every thread busy as far ahead as the input is read.
inline bool claim_and_route(Chunk& chunk, const CutPlan& plan, const DepthLimit& limit, JobState& state) {
    bool expected = false;
    if (!chunk.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    chunk.load();
    chunk.routes = route_chunk(chunk, plan, limit, state);
    chunk.routed.store(true, std::memory_order_release);
    state.wake_all();
    return true;
}

// Hands take(task, line) the lines of a chunk that go to the given tasks,
// in the chunk's order: the tasks' lists merged by line number, the one
// with the lowest next line picked each time (a thread has a few tasks).
template <typename Take>
void each_in_line_order(const RoutedChunk& lines, const std::vector<std::uint32_t>& tasks, Take&& take) {
    struct Cursor {
        const LineRef* next;
        const LineRef* end;
        std::uint32_t task;
    };
    std::vector<Cursor> cursors;
    cursors.reserve(tasks.size());
    for (const std::uint32_t task : tasks) {
        const std::vector<LineRef>& list = lines.by_task[task];
        if (!list.empty()) cursors.push_back({list.data(), list.data() + list.size(), task});
    }
    while (!cursors.empty()) {
        std::size_t lowest = 0;
        for (std::size_t at = 1; at < cursors.size(); ++at) {
            if (cursors[at].next->line < cursors[lowest].next->line) lowest = at;
        }
        Cursor& cursor = cursors[lowest];
        // The lines up to the next one of another task go in one run.
        std::uint32_t bound = UINT32_MAX;
        for (std::size_t at = 0; at < cursors.size(); ++at) {
            if (at != lowest) bound = std::min<std::uint32_t>(bound, cursors[at].next->line);
        }
        do {
            take(cursor.task, *cursor.next);
            ++cursor.next;
        } while (cursor.next != cursor.end && cursor.next->line < bound);
        if (cursor.next == cursor.end) {
            cursor = cursors.back();
            cursors.pop_back();
        }
    }
}

// Fills the tries from the queue's chunks, on the assignment's threads,
// each chunk routed by whichever builder reaches it first, and given back
// by the last one past it. The caller part (the input's feeder) runs on
// the calling thread meanwhile. inserted counts the lines in, for the
// progress line: a chunk's once every thread has passed it.
template <typename Insert, typename Pause, typename Caller>
void build_tries(ChunkQueue& queue, const CutPlan& plan, const DepthLimit& limit, const BuildAssignment& assignment,
                 BuiltTries& tries, Insert& insert, JobState& state, std::atomic<std::uint64_t>& inserted,
                 Pause& pause, Caller&& caller) {
    const std::size_t threads = assignment.tasks_of.size();
    std::atomic<std::size_t> next_to_route{0};
    std::atomic<std::size_t> released{0};  // chunks given back, the oldest first
    // Routing runs no further ahead of a builder than this: a mapped file
    // is all there at once, and each chunk routed holds its pages and its
    // routes until every builder has passed it.
    const std::size_t most_ahead = threads + 2;
    auto route_ahead = [&](std::size_t place) {
        // Chunks before next_to_route are claimed already: a hint, never
        // a promise, since a chunk may be claimed out of turn.
        for (std::size_t ahead = std::max(place, next_to_route.load(std::memory_order_relaxed));
             ahead < place + most_ahead; ++ahead) {
            Chunk* later = queue.if_read(ahead);
            if (later == nullptr) return false;
            if (claim_and_route(*later, plan, limit, state)) {
                std::size_t seen = next_to_route.load(std::memory_order_relaxed);
                while (seen < ahead + 1 &&
                       !next_to_route.compare_exchange_weak(seen, ahead + 1, std::memory_order_relaxed)) {
                }
                return true;
            }
        }
        return false;
    };
    auto build = [&](std::size_t thread) {
        for (std::size_t place = 0;; ++place) {
            // No further than most_ahead past the oldest chunk still held:
            // the chunks between the slowest builder and the fastest are
            // all held, with their pages and routes.
            if (place >= most_ahead) {
                state.wait_until([&] { return place < released.load(std::memory_order_acquire) + most_ahead; });
            }
            insert.wait_turn(place, state);
            Chunk* chunk = queue.wait_for(place);
            if (chunk == nullptr) return;
            if (!claim_and_route(*chunk, plan, limit, state)) {
                while (!chunk->routed.load(std::memory_order_acquire)) {
                    if (!route_ahead(place + 1)) {
                        state.wait_until([&] { return chunk->routed.load(std::memory_order_acquire); });
                    }
                }
            }
            const RoutedChunk& lines = chunk->routes;
            std::uint64_t done = 0;
            auto take = [&](std::uint32_t task, const LineRef& line) {
                if ((++done & check_every) == 0) state.throw_if_stopping();
                insert.task(thread, tries.tasks[task], task, chunk->text(line), place, line);
            };
            if constexpr (Insert::in_line_order) {
                each_in_line_order(lines, assignment.tasks_of[thread], take);
            } else {
                for (const std::uint32_t task : assignment.tasks_of[thread]) {
                    for (const LineRef& line : lines.by_task[task]) take(task, line);
                }
            }
            if (thread == assignment.upper_builder) {
                for (const LineRef& key : lines.upper_keys) {
                    if ((++done & check_every) == 0) state.throw_if_stopping();
                    insert.upper(tries.upper, chunk->text(key), place, key);
                }
            }
            state.throw_if_stopping();
            if (chunk->passes_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                inserted.fetch_add(lines.lines, std::memory_order_relaxed);
                insert.chunk_done(place, lines.lines);
                chunk->release();
                released.fetch_add(1, std::memory_order_release);
                queue.released(*chunk);
            }
        }
    };
    run_on_threads(state, threads, build, pause, caller);
}

// The plain build's inserts: nothing reported, in whatever order a
// thread's tasks come, with no wait for a writer.
struct PlainInsert {
    static constexpr bool in_line_order = false;
    void wait_turn(std::size_t, JobState&) const noexcept {}
    void task(std::size_t, quorvane::PathTrie& trie, std::uint32_t, std::string_view line, std::size_t, const LineRef&) {
        trie.insert(line);
    }
    void upper(quorvane::PathTrie& trie, std::string_view key, std::size_t, const LineRef&) { trie.insert(key); }
    void chunk_done(std::size_t, std::uint32_t) noexcept {}
};

}  // namespace pathtrie_native
