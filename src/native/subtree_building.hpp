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
#include <span>
#include <vector>

#include "cut_plan.hpp"
#include "depth_limit.hpp"
#include "directory_marks.hpp"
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
    std::vector<std::uint32_t> thread_of;              // per task
    std::size_t upper_builder = 0;

    static BuildAssignment of(const CutPlan& plan, std::size_t threads) {
        BuildAssignment made;
        made.tasks_of.resize(threads);
        made.thread_of.assign(plan.task_count(), 0);
        std::vector<std::uint64_t> load(threads, 0);
        std::vector<std::uint32_t> order(plan.task_count());
        std::iota(order.begin(), order.end(), 0U);
        const auto& loads = plan.task_loads();
        auto load_of = [&](std::uint32_t task) { return task < loads.size() ? loads[task] : 0; };
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return load_of(a) > load_of(b); });
        for (const std::uint32_t task : order) {
            const auto least = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
            made.tasks_of[least].push_back(task);
            made.thread_of[task] = static_cast<std::uint32_t>(least);
            load[least] += load_of(task) + 1;
        }
        made.upper_builder = static_cast<std::size_t>(std::ranges::min_element(load) - load.begin());
        return made;
    }
};

// A task's trie, a cache line apart from the next one, which is likely
// another thread's: a trie counts its changes in itself.
struct alignas(cache_line) TaskTrie {
    quorvane::PathTrie trie;
};

// The tries the build fills: one per task, and the upper one; for
// directories only, the directories each trie's lines named (a task's own
// only for its cut points' subtrees, the upper trie's above them).
struct BuiltTries {
    std::vector<TaskTrie> tasks;
    quorvane::PathTrie upper;
    std::vector<NamedDirectories> named_in_tasks;  // none unless directories only
    NamedDirectories named_above;
};

// Routes the chunk at place if nobody has; a builder that finds its next
// chunk taken by another routes the ones after it meanwhile, so that the
// first round keeps every thread busy as far ahead as the input is read.
inline bool claim_and_route(Chunk& chunk, const CutPlan& plan, const DepthLimit& limit, const RoutingThreads& threads,
                            JobState& state, RoutingRoom& room, ChunkSpares& spares) {
    bool expected = false;
    if (!chunk.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    chunk.load(spares);
    chunk.route(plan, limit, threads, state, room, spares);
    chunk.routed.store(true, std::memory_order_release);
    state.wake_all();
    return true;
}

// How many lines ahead a builder asks for a line's bytes.
inline constexpr std::size_t prefetch_ahead = 4;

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
    const RoutingThreads routing{assignment.thread_of, threads, Insert::merges_by_line};
    std::atomic<std::size_t> next_to_route{0};
    std::atomic<std::size_t> released{0};  // chunks given back, the oldest first
    // Routing runs no further ahead of a builder than this: a mapped file
    // is all there at once, and each chunk routed holds its pages and its
    // routes until every builder has passed it.
    const std::size_t most_ahead = threads + 2;
    auto route_ahead = [&](std::size_t place, RoutingRoom& room) {
        // Chunks before next_to_route are claimed already: a hint, never
        // a promise, since a chunk may be claimed out of turn.
        for (std::size_t ahead = std::max(place, next_to_route.load(std::memory_order_relaxed));
             ahead < place + most_ahead; ++ahead) {
            Chunk* later = queue.if_read(ahead);
            if (later == nullptr) return false;
            if (claim_and_route(*later, plan, limit, routing, state, room, queue.spares())) {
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
        RoutingRoom room;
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
            if (!claim_and_route(*chunk, plan, limit, routing, state, room, queue.spares())) {
                while (!chunk->routed.load(std::memory_order_acquire)) {
                    if (!route_ahead(place + 1, room)) {
                        state.wait_until([&] { return chunk->routed.load(std::memory_order_acquire); });
                    }
                }
            }
            RoutedChunk& lines = chunk->routes;
            std::uint64_t done = 0;
            const std::span<const LineRef> mine = lines.of_thread(thread);
            for (std::size_t at = 0; at < mine.size(); ++at) {
                if ((++done & check_every) == 0) state.throw_if_stopping();
                // A line's bytes are far from the last one's in the chunk,
                // since the other threads' lines lie between: asked for a
                // few lines ahead, they are there once the insert wants them.
                if (at + prefetch_ahead < mine.size()) {
                    const std::string_view ahead = chunk->text(mine[at + prefetch_ahead]);
                    __builtin_prefetch(ahead.data());
                    __builtin_prefetch(ahead.data() + ahead.size());
                }
                const LineRef& line = mine[at];
                insert.task(thread, tries.tasks[line.task].trie, line.task, chunk->text(line), place, line);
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
                insert.chunk_done(place, lines);
                chunk->release(queue.spares());
                released.fetch_add(1, std::memory_order_release);
                queue.released(*chunk);
            }
        }
    };
    run_on_threads(state, threads, build, pause, caller);
    // The room the chunks went round in is not needed for the listing.
    queue.spares().bytes.drop();
    queue.spares().routes.drop();
}

// The tries given back on the threads that built them, with what else
// each thread made (also(thread)), once nothing reads them: a large trie's
// memory goes back to the system page by page, which took the calling
// thread alone a tenth of a second at the end of a run of ten million
// paths. Whatever a thread made is best given back by it: the allocator
// gives a thread's free memory back to the system when a large block of
// that thread's is freed, by whichever thread frees it. The caller's pause
// is not run: everything is out by then, and a signal now is the one
// thread's case of a signal while its trie goes, seen once the call
// returns.
template <typename Also>
void free_tries(BuiltTries& tries, const BuildAssignment& assignment, JobState& state, Also&& also) {
    auto free_own = [&](std::size_t thread) {
        for (const std::uint32_t task : assignment.tasks_of[thread]) {
            const quorvane::PathTrie gone = std::move(tries.tasks[task].trie);
        }
        if (thread == assignment.upper_builder) {
            const quorvane::PathTrie gone = std::move(tries.upper);
        }
        also(thread);
    };
    auto no_pause = [] {};
    run_on_threads(state, assignment.tasks_of.size(), free_own, no_pause);
}

inline void free_tries(BuiltTries& tries, const BuildAssignment& assignment, JobState& state) {
    free_tries(tries, assignment, state, [](std::size_t) {});
}

// The plain build's inserts: nothing reported, in whatever order a
// thread's tasks come, with no wait for a writer.
struct PlainInsert {
    static constexpr bool merges_by_line = false;
    void wait_turn(std::size_t, JobState&) const noexcept {}
    void task(std::size_t, quorvane::PathTrie& trie, std::uint32_t, std::string_view line, std::size_t, const LineRef&) {
        trie.insert(line);
    }
    void upper(quorvane::PathTrie& trie, std::string_view key, std::size_t, const LineRef&) { trie.insert(key); }
    void chunk_done(std::size_t, RoutedChunk&) noexcept {}
};

// The same, each line that names a directory marking it in its trie's
// set: a task's sets are its thread's alone, the upper one its builder's.
// A key is never a line's whole: its line named nothing above the cut.
struct NamingInsert {
    static constexpr bool merges_by_line = false;
    BuiltTries& tries;
    void wait_turn(std::size_t, JobState&) const noexcept {}
    void task(std::size_t, quorvane::PathTrie& trie, std::uint32_t task, std::string_view line, std::size_t,
              const LineRef& ref) {
        insert_naming(trie, ref.cut(line), tries.named_in_tasks[task]);
    }
    void upper(quorvane::PathTrie& trie, std::string_view key, std::size_t, const LineRef& ref) {
        if (ref.whole_line == 0) {
            trie.insert(key);
            return;
        }
        insert_naming(trie, ref.cut(key), tries.named_above);
    }
    void chunk_done(std::size_t, RoutedChunk&) noexcept {}
};

}  // namespace pathtrie_native
