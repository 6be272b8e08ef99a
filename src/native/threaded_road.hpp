// The threaded road as one call: plan from a sample, route the chunks,
// build the tries, then list in the order asked, on the given number of
// threads, with the calling thread the only one that writes or pauses.
// Its standard output is byte for byte the one thread's. Knows nothing of
// Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cut_plan.hpp"
#include "line_routing.hpp"
#include "subtree_building.hpp"
#include "subtree_splicing.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// How the road is sized: below threading_from lines it is not worth
// starting threads (the plan costs more than it saves); tests take small
// values of each, to reach every road on small inputs.
struct ThreadedTuning {
    std::size_t threads = 1;
    std::size_t threading_from = 1'000'000;
    std::size_t sample_lines = 1 << 17;
    std::size_t tasks_per_thread = 8;
    std::size_t window_per_thread = 2;
};

enum class ThreadedJob { trie, sorted, count };

// Whether the threaded road is worth taking for this source.
template <typename Source>
bool worth_threading(const Source& source, const ThreadedTuning& tuning) {
    return tuning.threads > 1 && source.chunk_count() > 0 && source.estimated_lines() >= tuning.threading_from;
}

// The callbacks the road needs from its caller, all run on the calling
// thread: pause() between waits (signals, progress: whatever it throws
// stops every thread), read(lines) and printed(lines) to count.
template <typename Source, typename Out, typename Caller>
std::size_t run_threaded(const Source& source, ThreadedJob job, const ThreadedTuning& tuning, char separator,
                         bool keep_ends, Out& out, Caller& caller) {
    JobState state;
    const std::size_t threads = tuning.threads;
    const auto tasks = static_cast<std::uint32_t>(std::max<std::size_t>(threads * tuning.tasks_per_thread, 1));
    const CutPlan plan = CutPlan::from_sample(source.sample(tuning.sample_lines), tasks);

    std::vector<RoutedChunk> routed(source.chunk_count());
    {
        std::atomic<std::size_t> next{0};
        auto route = [&](std::size_t) {
            while (true) {
                const std::size_t chunk = next.fetch_add(1, std::memory_order_relaxed);
                if (chunk >= routed.size()) return;
                routed[chunk] = route_chunk(source, chunk, plan, state);
            }
        };
        auto pause = [&] { caller.pause(); };
        run_on_threads(state, std::min(threads, routed.size()), route, pause);
    }

    BuiltTries tries;
    tries.tasks.resize(plan.task_count());
    {
        const BuildAssignment assignment = BuildAssignment::of(plan, threads);
        std::atomic<std::uint64_t> inserted{0};
        auto pause = [&] {
            caller.read(inserted.load(std::memory_order_relaxed));
            caller.pause();
        };
        PlainInsert insert;
        build_tries(source, routed, assignment, tries, insert, state, inserted, pause);
        caller.read(inserted.load(std::memory_order_relaxed));
    }
    routed = {};

    const CutTable cuts = find_cuts(plan, tries);
    const std::size_t total = tries.upper.size() + cuts.nodes_below;
    if (job == ThreadedJob::count) return total;

    const SplicedOrder order = job == ThreadedJob::sorted ? SplicedOrder::sorted : SplicedOrder::trie;
    std::vector<ListingPiece> pieces = PieceCollector(cuts, separator, keep_ends).collect(tries.upper, order, state);
    std::uint64_t printed = 0;
    struct Counted {
        Out& out;
        Caller& caller;
        std::uint64_t& printed;
        void block(const LineBlock& lines) {
            if (lines.line_count() == 0) return;
            printed += lines.line_count();
            caller.printed(printed);
            out.block(lines);
        }
    } counted{out, caller, printed};
    auto pause = [&] { caller.pause(); };
    write_pieces(pieces, order, threads, std::max<std::size_t>(threads * tuning.window_per_thread, 2), separator,
                 keep_ends, counted, state, pause);
    return total;
}

// A list of paths the caller holds, cut into chunks of so many.
class ViewSource {
public:
    ViewSource(const std::vector<std::string_view>& paths, std::size_t per_chunk = 1 << 16)
        : paths(paths), per_chunk(std::max<std::size_t>(per_chunk, 1)) {}

    std::size_t chunk_count() const noexcept { return (paths.size() + per_chunk - 1) / per_chunk; }
    std::size_t estimated_lines() const noexcept { return paths.size(); }

    template <typename Each>
    void for_each_line(std::size_t chunk, Each&& each) const {
        const std::size_t first = chunk * per_chunk;
        const std::size_t last = std::min(first + per_chunk, paths.size());
        for (std::size_t at = first; at < last; ++at) each(paths[at], static_cast<std::uint32_t>(at - first));
    }

    std::string_view text(std::size_t chunk, const LineRef& line) const noexcept {
        return paths[chunk * per_chunk + line.offset].substr(0, line.length);
    }

    void release(std::size_t) const noexcept {}

    std::vector<std::string_view> sample(std::size_t most) const {
        std::vector<std::string_view> taken;
        const std::size_t step = std::max<std::size_t>(paths.size() / std::max<std::size_t>(most, 1), 1);
        for (std::size_t at = 0; at < paths.size(); at += step) taken.push_back(paths[at]);
        return taken;
    }

    // Whether every path fits the routing's 32-bit lengths.
    bool fits() const noexcept {
        return std::ranges::all_of(paths, [](std::string_view path) { return path.size() < (std::size_t{1} << 31); });
    }

private:
    const std::vector<std::string_view>& paths;
    std::size_t per_chunk;
};

}  // namespace pathtrie_native
