// The threaded road as one call: plan from a sample, route the chunks,
// build the tries, then list in the order asked (or, in the input's order,
// print as the build goes), on the given number of threads, with the
// calling thread the only one that writes or pauses.
// Its standard output is byte for byte the one thread's. Knows nothing of
// Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cut_plan.hpp"
#include "depth_limit.hpp"
#include "input_chunks.hpp"
#include "input_order.hpp"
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
    // The listing's batches rendered ahead of the writer, beside the bound
    // in bytes: a window of two a thread held every renderer back while
    // one rendered a large directory's listing.
    std::size_t listing_window_per_thread = 8;
    // The listing in the trie's order or in byte order is rendered in
    // pieces of at most about a share of so many a thread, where the
    // subtrees allow: a cut point's subtree, a task's share of the build,
    // took one thread a tenth of a second to render while the writer and
    // the other renderers waited for it.
    std::size_t listing_parts_per_thread = 64;  // 0: a piece for each cut point's subtree
};

// What the road prints: the trie's order, byte order, the count, or the
// input's order; of which prefixes (directories only, to a depth).
enum class ThreadedJob { trie, sorted, count, input };

struct ThreadedSelection {
    bool directories = false;
    std::optional<std::size_t> most_depth;
    bool lines_as_directories = false;  // each line stands for its directory (depth_limit.hpp)

    DepthLimit limit() const noexcept { return DepthLimit(most_depth, lines_as_directories); }
};

// Whether what the window holds is worth threads: more is still to come
// (the window filled), or the whole input is about threading_from lines.
inline bool worth_threading(const ChunkQueue& queue, bool more_to_come, const ThreadedTuning& tuning) {
    if (tuning.threads <= 1 || !queue.fits()) return false;
    return more_to_come || queue.estimated_lines() >= tuning.threading_from;
}

// The calling thread's part while the builders work: reading on, never
// more than the bound of a stream's chunks held.
template <typename Feeder, typename Pause>
struct FeedingPart {
    Feeder& feeder;
    ChunkQueue& queue;
    std::size_t most_held;
    Pause& pause;
    // In the input's order what is printed goes out while a stream keeps
    // the run waiting: the calling thread then writes rather than reads.
    bool writes_while_waiting = false;
    bool ended = false;

    bool ready() const noexcept {
        if (ended || queue.streamed_held() >= most_held) return false;
        return !writes_while_waiting || !feeder.would_wait_now();
    }
    void step() {
        // One step at a time: the pause and the builders' progress come between.
        if (!ready()) return;
        feeder.step(pause);
        if (feeder.done()) {
            ended = true;
            queue.end();
        }
    }
};

// The calling thread's pause while a build runs: the lines in so far for
// the progress line, then the caller's own (signals).
template <typename Caller>
struct BuildPause {
    Caller& caller;
    const std::atomic<std::uint64_t>& inserted;
    void operator()() {
        caller.read(inserted.load(std::memory_order_relaxed));
        caller.pause();
    }
};

// The feeder's look up between its reads: the caller's pause alone.
template <typename Caller>
struct CallerCheck {
    Caller& caller;
    void check() { caller.pause(); }
};

// The calling thread's reading while a build runs, at most two chunks a
// thread and a few more held, ended at once when the window read it all.
template <typename Feeder, typename Pause>
FeedingPart<Feeder, Pause> feeding_part(Feeder& feeder, ChunkQueue& queue, std::size_t threads, Pause& check,
                                        bool writes_while_waiting) {
    FeedingPart<Feeder, Pause> feeding{feeder, queue, 2 * threads + 4, check, writes_while_waiting};
    if (feeder.done()) {
        feeding.ended = true;
        queue.end();
    }
    return feeding;
}

// No more to read: the queue holds the whole input.
struct NothingToFeed {
    bool done() const noexcept { return true; }
    bool would_wait_now() const noexcept { return false; }
    template <typename Pause>
    void step(Pause&) noexcept {}
};

// Lines of the first look at the window, which tells a directory of a
// million names from a tree worth a plan.
inline constexpr std::size_t first_look_lines = 1024;

// The plan from the queue's first window, before any worker runs: from
// its lines as the run stores them, cut to its depth; the plan of one task
// when a first look finds one directory no plan splits.
inline CutPlan plan_of(const ChunkQueue& queue, const ThreadedTuning& tuning, const DepthLimit& limit = DepthLimit({})) {
    const auto tasks = static_cast<std::uint32_t>(std::max<std::size_t>(tuning.threads * tuning.tasks_per_thread, 1));
    Sample few = queue.sample(first_look_lines);
    for (std::string_view& line : few.lines) line = limit.cut(line).path;
    if (CutPlan::one_directory_of_distinct_names(few.lines)) return CutPlan();
    Sample sample = queue.sample(tuning.sample_lines);
    for (std::string_view& line : sample.lines) line = limit.cut(line).path;
    return CutPlan::from_sample(sample.lines, tasks, tuning.threads * tuning.listing_parts_per_thread);
}

// The input's order on the road: the build prints as it goes, and the
// calling thread writes each chunk's prints once merged, reading on
// between. Gives the number of lines printed.
template <typename Feeder, typename Out, typename Caller>
std::size_t run_in_input_order(JobState& state, ChunkQueue& queue, Feeder& feeder, const CutPlan& plan,
                               bool counting, const ThreadedSelection& selection, const ThreadedTuning& tuning,
                               char separator, Out& out, Caller& caller) {
    const std::size_t threads = tuning.threads;
    BuiltTries tries;
    tries.tasks.resize(plan.task_count());
    const BuildAssignment assignment = BuildAssignment::of(plan, threads);
    // Half the listing's window: a chunk's prints outweigh its bytes on
    // random paths, and as many chunks as threads kept every builder busy.
    const std::size_t window = std::max<std::size_t>(threads * tuning.window_per_thread / 2, 2);
    // Each builder's prints for a chunk keep room for twice their share of
    // a chunk's bytes: on random paths a chunk prints about its size.
    const std::size_t chunk_bytes = queue.size() > 0 ? queue.byte_count() / queue.size() : 0;
    const std::size_t kept = std::max<std::size_t>(2 * chunk_bytes / threads, std::size_t{64} << 10);
    PrintsInOrder prints(tries, assignment, selection.directories, counting, separator, window, kept);
    std::atomic<std::uint64_t> inserted{0};
    BuildPause<Caller> pause{caller, inserted};
    CallerCheck<Caller> check{caller};
    auto feeding = feeding_part(feeder, queue, threads, check, true);
    PrintWriter<Out> writer{prints, out, state};
    BothParts<decltype(writer), decltype(feeding)> parts{writer, feeding};
    build_tries(queue, plan, selection.limit(), assignment, tries, prints, state, inserted, pause, parts);
    caller.read(inserted.load(std::memory_order_relaxed));
    free_tries(tries, assignment, state, [&](std::size_t thread) { prints.free_of(thread, threads); });
    return writer.printed;
}

// The rendered bytes the listing may hold for the writer beyond the pieces
// being rendered: a window of whole pieces held as much as a fifth of what
// the one thread's run needs on a million paths, while ten million make
// pieces ten times as large. So a 16th of the input's bytes, and a quarter
// of a MiB a thread at least.
inline std::size_t rendered_ahead(const ChunkQueue& queue, std::size_t threads) noexcept {
    return std::max(queue.byte_count() / 16, std::max<std::size_t>(threads, 1) * (std::size_t{256} << 10));
}

// The road from a queue whose first window is read: the plan from it, the
// build (the feeder reading on meanwhile), then the count or the listing.
// caller.pause() runs between waits on the calling thread, whatever it
// throws stopping every thread; caller.read and caller.printed count.
template <typename Feeder, typename Out, typename Caller>
std::size_t run_threaded(JobState& state, ChunkQueue& queue, Feeder& feeder, const CutPlan& plan, ThreadedJob job,
                         const ThreadedSelection& selection, const ThreadedTuning& tuning, char separator,
                         bool keep_ends, Out& out, Caller& caller) {
    const std::size_t threads = tuning.threads;
    // Directories only are found as the lines go in: counted so too.
    // An out that takes blocks of lines only (the module's list of lines)
    // is never given this job.
    if constexpr (requires(std::string_view bytes) { out.write(bytes); }) {
        if (job == ThreadedJob::input || (job == ThreadedJob::count && selection.directories)) {
            return run_in_input_order(state, queue, feeder, plan, job == ThreadedJob::count, selection, tuning,
                                      separator, out, caller);
        }
    }

    BuiltTries tries;
    tries.tasks.resize(plan.task_count());
    if (selection.directories) tries.named_in_tasks.resize(plan.task_count());
    const BuildAssignment assignment = BuildAssignment::of(plan, threads);
    {
        std::atomic<std::uint64_t> inserted{0};
        BuildPause<Caller> pause{caller, inserted};
        CallerCheck<Caller> check{caller};
        auto feeding = feeding_part(feeder, queue, threads, check, false);
        auto build = [&](auto& insert) {
            build_tries(queue, plan, selection.limit(), assignment, tries, insert, state, inserted,
                        pause, feeding);
        };
        if (selection.directories) {
            NamingInsert insert{tries};
            build(insert);
        } else {
            PlainInsert insert;
            build(insert);
        }
        caller.read(inserted.load(std::memory_order_relaxed));
    }

    auto pause = [&] { caller.pause(); };
    const CutTable cuts = find_cuts(plan, tries, assignment, state, pause);
    const std::size_t total = tries.upper.size() + cuts.nodes_below;
    if (job == ThreadedJob::count) {
        free_tries(tries, assignment, state);
        return total;
    }

    const SplicedOrder order = job == ThreadedJob::sorted ? SplicedOrder::sorted : SplicedOrder::trie;
    const ListedNodes listed_above = selection.directories ? ListedNodes(tries.named_above) : ListedNodes();
    auto collect = [&](PieceQueue& pieces) {
        PieceCollector(cuts, pieces, listed_above).collect(tries.upper, order, state);
    };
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
        // A run of blocks, where the out takes them together.
        void blocks(std::span<const LineBlock* const> run, std::vector<std::string_view>& bytes) {
            if constexpr (requires { out.blocks(std::span<const std::string_view>(bytes)); }) {
                bytes.clear();
                for (const LineBlock* lines : run) {
                    printed += lines->line_count();
                    if (!lines->bytes().empty()) bytes.push_back(lines->bytes());
                }
                caller.printed(printed);
                out.blocks(bytes);
            } else {
                for (const LineBlock* lines : run) block(*lines);
            }
        }
    } counted{out, caller, printed};
    const std::size_t pieces = write_pieces(collect, cuts.most_pieces, order, threads,
                 std::max<std::size_t>(threads * tuning.listing_window_per_thread, 2),
                 rendered_ahead(queue, threads), separator, keep_ends, counted, state, pause);
    if constexpr (requires { caller.listed_in(pieces); }) caller.listed_in(pieces);
    free_tries(tries, assignment, state);
    // Directories only are as many as were printed.
    return selection.directories ? printed : total;
}

// A caller's list of paths as the queue's chunks, so many paths each.
inline void queue_paths(ChunkQueue& queue, const std::vector<std::string_view>& paths,
                        std::size_t per_chunk = std::size_t{1} << 16) {
    for (std::size_t first = 0; first < paths.size(); first += per_chunk) {
        auto chunk = std::make_unique<Chunk>();
        chunk->paths = std::span<const std::string_view>(paths).subspan(first, std::min(per_chunk, paths.size() - first));
        queue.append(std::move(chunk));
    }
}

}  // namespace pathtrie_native
