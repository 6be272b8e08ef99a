// A cluster shard's build on several threads, with the bytes of its build
// on one: byte and trie order by the threaded road's tries over the shard's
// lines, the input order and the count by sets of spelt prefixes
// (mention_sets.hpp), which need no trie. Each gives nothing (std::nullopt
// or false) where the shard is not worth threads, and the caller builds it
// on one thread instead. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "cut_plan.hpp"
#include "mention_sets.hpp"
#include "ordered_shards.hpp"
#include "subtree_splicing.hpp"
#include "threaded_road.hpp"
#include "trie_listing.hpp"
#include "unique_paths.hpp"

namespace pathtrie_native {

// How far a shard's build may spread: threads at most, and the lines from
// which the tries' threads pay.
struct ShardThreads {
    std::size_t threads = 1;
    std::size_t threading_from = ThreadedTuning{}.threading_from;
};

// The first mentions' threads pay from fewer lines than the tries' (no
// plan, no routing), as for a caller's list of paths.
inline bool mentions_worth_threads(std::size_t lines, const ShardThreads& spread) noexcept {
    return spread.threads > 1 && lines >= std::min(spread.threading_from, input_order_threading_from);
}

// Hands take every line of the pieces, each a block of lines.
template <typename Take>
void each_line_of(const std::vector<std::string_view>& pieces, char separator, Take&& take) {
    for (const std::string_view piece : pieces) each_line_in(piece, separator, take);
}

inline std::vector<std::string_view> lines_of(const std::vector<std::string_view>& pieces, char separator) {
    std::vector<std::string_view> lines;
    each_line_of(pieces, separator, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

// Whether a listed prefix is the shard's to print: those at or above the
// keys' depth are the client's. As depth_of tells, looking no further
// than the first shallowest "/": the calling thread asks it of every line.
inline bool deeper_than(std::string_view path, std::size_t shallowest) noexcept {
    if (shallowest == 0) return true;
    if (path == "/") return false;
    std::size_t slashes = 0;
    for (std::size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
        if (++slashes == shallowest) return true;
    }
    return false;
}

// The threaded road's blocks of a shard's listing onto sink: the lines at
// or above shallowest left out, the lines of also (joined, in byte order)
// merged in, each before the first listed line that sorts after it, as
// MergedLines does on one thread. The calling thread copies every byte of
// the listing: each run of lines kept whole goes in one copy.
template <typename Sink>
class KeptBlocks {
public:
    KeptBlocks(Sink& sink, std::string_view also, char separator, std::size_t shallowest) noexcept
        : sink(sink), also(also), separator(separator), shallowest(shallowest) {}

    void block(const LineBlock& lines) {
        // Each line is followed by the separator in the block's bytes.
        const char* start = nullptr;
        const char* end = nullptr;
        auto copy_run = [&] {
            if (start != end) sink.write({start, static_cast<std::size_t>(end - start)});
            start = end = nullptr;
        };
        lines.for_each_line([&](std::string_view line) {
            if (!deeper_than(line, shallowest)) {
                copy_run();
                return;
            }
            if (at < also.size() && line.compare(next_also()) >= 0) {
                copy_run();
                while (at < also.size() && line.compare(next_also()) >= 0) take_also();
            }
            if (start == nullptr) start = line.data();
            end = line.data() + line.size() + 1;
        });
        copy_run();
    }

    // The lines of also that sort after every listed one.
    void rest() {
        while (at < also.size()) take_also();
    }

private:
    std::string_view next_also() const noexcept {
        const std::size_t cut = also.find(separator, at);
        return also.substr(at, (cut == std::string_view::npos ? also.size() : cut) - at);
    }

    // Few: the short prefixes of the shard's range.
    void take_also() {
        const std::string_view line = next_also();
        sink.write(line);
        sink.write({&separator, 1});
        at = std::min(at + line.size() + 1, also.size());
    }

    Sink& sink;
    std::string_view also;
    char separator;
    std::size_t shallowest;
    std::size_t at = 0;  // where the next line of also starts
};

// Nothing to look at between waits: a shard runs in a worker's thread,
// which has no signals to see.
struct NoLook {
    void operator()() const noexcept {}
};

// The listing of the lines in byte order or the trie's, the directories
// only when asked, on the threaded road: each block of it, in order, to
// out.block(const LineBlock&) on the calling thread; false, with nothing
// handed on, where its plan would not spread.
template <typename Out>
bool listed_on_threads(const std::vector<std::string_view>& lines, char separator, bool sorted, bool directories,
                       const ShardThreads& spread, Out& out) {
    ThreadedTuning tuning;
    tuning.threads = spread.threads;
    tuning.threading_from = spread.threading_from;
    if (tuning.threads <= 1 || lines.size() < tuning.threading_from) return false;
    JobState state;
    ChunkQueue queue(state, tuning.threads);
    queue_paths(queue, lines);
    const CutPlan plan = worth_threading(queue, false, tuning) ? plan_of(queue, tuning) : CutPlan();
    if (!plan.spreads()) return false;
    struct Back {
        void pause() const noexcept {}
        void read(std::uint64_t) const noexcept {}
        void printed(std::uint64_t) const noexcept {}
    } back;
    NothingToFeed nothing;
    // Ends kept: a name may hold the separator's byte of another run ("\n" with -z).
    run_threaded(state, queue, nothing, plan, sorted ? ThreadedJob::sorted : ThreadedJob::trie,
                 ThreadedSelection{directories, std::nullopt}, tuning, separator, true, out, back);
    return true;
}

// The first mentions of the lines on threads: every prefix at the first
// line that makes it (or, for directories, that puts something below it or
// names it), in the input's order; std::nullopt where the shard is too
// small for threads. The lines must outlive what is found.
inline std::optional<FoundMentions> mentions_on_threads(const std::vector<std::string_view>& lines, bool directories,
                                                        const ShardThreads& spread) {
    if (!mentions_worth_threads(lines.size(), spread)) return std::nullopt;
    NoLook no_look;
    return find_first_mentions(lines, MentionRule{directories, std::nullopt}, spread.threads, no_look);
}

// The prefixes deeper than shallowest among the lines' first mentions:
// the shard's count, on threads.
inline std::optional<std::size_t> count_on_threads(const std::vector<std::string_view>& lines, bool directories,
                                                   std::size_t shallowest, const ShardThreads& spread) {
    const std::optional<FoundMentions> found = mentions_on_threads(lines, directories, spread);
    if (!found) return std::nullopt;
    if (shallowest == 0) return found->count();
    std::size_t count = 0;
    found->for_each([&](const Mention& mention) { count += deeper_than(mention.text, shallowest); });
    return count;
}

// The mentions found, in order, those an earlier run made left out, each
// once: walked in step with the lines they were found in.
class MentionCursor {
public:
    explicit MentionCursor(const FoundMentions& found) noexcept : runs(found.runs) { settle(); }

    // The next mention, if it was first made by line index.
    const Mention* of_line(std::size_t index) const noexcept {
        if (run == runs.size()) return nullptr;
        const Mention& next = runs[run].mentions[at];
        return next.path == index ? &next : nullptr;
    }

    void step() noexcept {
        ++at;
        settle();
    }

private:
    void settle() noexcept {
        for (; run < runs.size(); ++run, at = 0) {
            const MentionRun& current = runs[run];
            while (at < current.mentions.size() && !current.struck.empty() && current.struck[at] != 0) ++at;
            if (at < current.mentions.size()) return;
        }
    }

    const std::vector<MentionRun>& runs;
    std::size_t run = 0;
    std::size_t at = 0;
};

// One shard's placed prints on threads, in the chunks the one thread cuts
// (shard_prints): each line's first mentions deeper than shallowest with
// the line's place, the places read again in step with the mentions, in
// the pieces' order. std::nullopt where the shard is too small for threads.
inline std::optional<ShardPrints> prints_on_threads(const std::vector<std::string_view>& pieces, char separator,
                                                    bool directories, std::size_t shallowest, std::size_t chunk_bytes,
                                                    const ShardThreads& spread) {
    std::vector<std::string_view> lines;
    for (const std::string_view piece : pieces) {
        each_placed_line(piece, separator, [&](std::uint64_t, std::string_view line) { lines.push_back(line); });
    }
    const std::optional<FoundMentions> found = mentions_on_threads(lines, directories, spread);
    if (!found) return std::nullopt;
    lines = {};
    PrintChunks chunks(separator, chunk_bytes);
    MentionCursor next(*found);
    std::size_t index = 0;
    for (const std::string_view piece : pieces) {
        each_placed_line(piece, separator, [&](std::uint64_t place, std::string_view) {
            for (const Mention* mention; (mention = next.of_line(index)) != nullptr; next.step()) {
                if (deeper_than(mention->text, shallowest)) chunks.add(place, mention->text);
            }
            chunks.after_line();
            ++index;
        });
    }
    return chunks.done();
}

}  // namespace pathtrie_native
