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

// Fills the tries from the routed chunks, on the assignment's threads.
// release(chunk) is called once per chunk, by the last thread past it.
// inserted counts the lines in, for the progress line.
template <typename Source, typename Insert, typename Pause>
void build_tries(const Source& source, std::vector<RoutedChunk>& routed, const BuildAssignment& assignment,
                 BuiltTries& tries, Insert& insert, JobState& state, std::atomic<std::uint64_t>& inserted,
                 Pause& pause) {
    const std::size_t threads = assignment.tasks_of.size();
    std::vector<std::atomic<std::size_t>> passes(routed.size());
    for (auto& pass : passes) pass.store(threads, std::memory_order_relaxed);
    auto build = [&](std::size_t thread) {
        for (std::size_t chunk = 0; chunk < routed.size(); ++chunk) {
            RoutedChunk& lines = routed[chunk];
            std::uint64_t done = 0;
            for (const std::uint32_t task : assignment.tasks_of[thread]) {
                quorvane::PathTrie& trie = tries.tasks[task];
                for (const LineRef& line : lines.by_task[task]) {
                    if ((++done & check_every) == 0) state.throw_if_stopping();
                    insert.task(trie, task, source.text(chunk, line), chunk, line);
                }
            }
            if (thread == assignment.upper_builder) {
                for (const LineRef& key : lines.upper_keys) {
                    if ((++done & check_every) == 0) state.throw_if_stopping();
                    insert.upper(tries.upper, source.text(chunk, key), chunk, key);
                }
            }
            state.throw_if_stopping();
            inserted.fetch_add(done, std::memory_order_relaxed);
            if (passes[chunk].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                insert.chunk_done(chunk);
                lines.release();
                source.release(chunk);
            }
        }
    };
    run_on_threads(state, threads, build, pause);
}

// The plain build's inserts: nothing reported.
struct PlainInsert {
    void task(quorvane::PathTrie& trie, std::uint32_t, std::string_view line, std::size_t, const LineRef&) {
        trie.insert(line);
    }
    void upper(quorvane::PathTrie& trie, std::string_view key, std::size_t, const LineRef&) { trie.insert(key); }
    void chunk_done(std::size_t) noexcept {}
};

}  // namespace pathtrie_native
