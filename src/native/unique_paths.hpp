// The job from a caller that holds its paths already (the Python face):
// every distinct prefix of a list of paths, in the order asked, directories
// only or to a depth, each line handed to the caller in order on the
// calling thread. Threaded where the list is worth it, with the same lines
// in the same order for every number of threads: the input order by sets
// of spelt prefixes (mention_sets.hpp), which need no trie, the others by
// the threaded road's tries. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cut_plan.hpp"
#include "depth_limit.hpp"
#include "directory_marks.hpp"
#include "mention_sets.hpp"
#include "path_trie.hpp"
#include "threaded_road.hpp"
#include "trie_listing.hpp"

namespace pathtrie_native {

enum class LineOrder { input, sorted, trie };

struct UniquePathsOptions {
    LineOrder order = LineOrder::input;
    bool dirs = false;                     // only prefixes with another below them, or named with a trailing "/"
    std::optional<std::size_t> max_depth;  // only prefixes of at most so many names ("/" alone has none)
    std::size_t jobs = 1;                  // threads at most; 1 starts none
    std::size_t threading_from = ThreadedTuning{}.threading_from;
};

namespace unique_paths_detail {

// The trie's and byte order on one thread: each path, cut to the depth,
// into the trie (the directories that lines name marked beside it when only
// those are asked for), walked at the end, as the command's one thread does.
template <typename Line>
void on_one_thread(const std::vector<std::string_view>& paths, const UniquePathsOptions& options, Line& line) {
    const DepthLimit limit(options.max_depth);
    quorvane::PathTrie trie;
    NamedDirectories named;
    for (const std::string_view path : paths) {
        if (options.dirs) {
            insert_naming(trie, limit.cut(path), named);
        } else {
            trie.insert(limit.cut(path).path);
        }
    }
    struct NoPause {
        void operator()() const noexcept {}
    } no_pause;
    const Order order = options.order == LineOrder::sorted ? Order::sorted : Order::trie;
    list_prefixes(trie, order, 0, line, no_pause, options.dirs ? ListedNodes(named) : ListedNodes());
}

// The trie's and byte order, on threads where the paths are worth them.
template <typename Line, typename Pause>
void in_a_trie(const std::vector<std::string_view>& paths, const UniquePathsOptions& options, Line& line, Pause& pause) {
    ThreadedTuning tuning;
    tuning.threads = options.jobs;
    tuning.threading_from = options.threading_from;
    if (tuning.threads > 1 && paths.size() >= tuning.threading_from) {
        JobState state;
        ChunkQueue queue(state, tuning.threads);
        queue_paths(queue, paths);
        const CutPlan plan = worth_threading(queue, false, tuning)
                                 ? plan_of(queue, tuning, DepthLimit(options.max_depth))
                                 : CutPlan();
        if (plan.spreads()) {
            struct Back {
                Pause& outer;
                void pause() { outer(); }
                void read(std::uint64_t) noexcept {}
                void printed(std::uint64_t) noexcept {}
            } back{pause};
            struct Out {
                Line& line;
                void block(const LineBlock& lines) { lines.for_each_line(line); }
            } out{line};
            const ThreadedJob job = options.order == LineOrder::sorted ? ThreadedJob::sorted : ThreadedJob::trie;
            NothingToFeed nothing;
            run_threaded(state, queue, nothing, plan, job, ThreadedSelection{options.dirs, options.max_depth}, tuning,
                         '\n', true, out, back);
            return;
        }
    }
    unique_paths_detail::on_one_thread(paths, options, line);
}

}  // namespace unique_paths_detail

// The input order's threads pay from fewer paths than the tries' (no plan,
// no routing): a run of a few thousand paths is worth a thread.
inline constexpr std::size_t input_order_threading_from = std::size_t{1} << 16;

// The threads the input order takes: below threading_from paths (or the
// input order's own bound, if lower), none.
inline std::size_t input_order_threads(const std::vector<std::string_view>& paths,
                                       const UniquePathsOptions& options) noexcept {
    return paths.size() >= std::min(options.threading_from, input_order_threading_from) ? options.jobs : 1;
}

// line(std::string_view) for every line of the job's output, in order, on
// the calling thread (in the input order line(text, path) instead, with the
// place of the path the line is a prefix of, when line takes that); pause() on the calling thread between waits while
// threads run: whatever it throws stops them all, and is raised once every
// thread has ended. The paths must outlive the call and not change.
template <typename Line, typename Pause>
void unique_paths(const std::vector<std::string_view>& paths, const UniquePathsOptions& options, Line&& line,
                  Pause&& pause) {
    if (options.order == LineOrder::input) {
        first_mentions_on(paths, MentionRule{options.dirs, options.max_depth}, input_order_threads(paths, options),
                          line, pause);
        return;
    }
    if (options.dirs && options.order == LineOrder::sorted) {
        // Every prefix of the paths' directories: a trie of no files (depth_limit.hpp).
        std::vector<std::string_view> directories;
        directories.reserve(paths.size());
        for (const std::string_view path : paths) directories.push_back(directory_of(path));
        UniquePathsOptions every = options;
        every.dirs = false;
        unique_paths_detail::in_a_trie(directories, every, line, pause);
        return;
    }
    unique_paths_detail::in_a_trie(paths, options, line, pause);
}

// The same, the lines gathered.
inline std::vector<std::string> unique_paths_lines(const std::vector<std::string_view>& paths,
                                                   const UniquePathsOptions& options) {
    std::vector<std::string> lines;
    unique_paths(paths, options, [&](std::string_view text) { lines.emplace_back(text); }, [] {});
    return lines;
}

}  // namespace pathtrie_native
