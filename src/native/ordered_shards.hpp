// The cluster mode in the input's order. Every kept line carries its place
// in the input (its first-round task and its line in that task), so that
// what each shard prints for it can be put back where one process prints
// it. The first round cuts a block into placed pieces by shard and records
// its tops (each line's key, or the whole of a line that ends at the key's
// depth or above) where the block first names them; the client turns the
// tops into the shared prefixes' prints; a shard prints what its lines add
// below the keys, each print with its line's place, in chunks of bounded
// size; the client merges the chunks and its own prints by place. Knows
// nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "depth_limit.hpp"
#include "first_mentions.hpp"
#include "key_shards.hpp"
#include "path_trie.hpp"
#include "trie_listing.hpp"

namespace pathtrie_native {

// A line's place: its task in the high bits, its line in the task below.
inline constexpr unsigned place_line_bits = 38;
inline constexpr std::uint64_t most_places = ~std::uint64_t{0};  // past every place

inline std::uint64_t place_of(std::uint64_t task, std::uint64_t line) noexcept {
    return (task << place_line_bits) | line;
}

inline void put_u64(std::string& out, std::uint64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// The packed records are read with their sizes checked: a malformed one is
// refused, never read past.
class PackedReader {
public:
    explicit PackedReader(std::string_view packed) noexcept : packed(packed) {}

    bool done() const noexcept { return at == packed.size(); }

    std::uint64_t u64() {
        const std::string_view bytes = take(sizeof(std::uint64_t));
        std::uint64_t value = 0;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }

    // count fixed-size items, each size bytes.
    std::string_view items(std::uint64_t count, std::size_t size) {
        if (count > (packed.size() - at) / size) throw std::invalid_argument("a packed record is cut short");
        return take(static_cast<std::size_t>(count) * size);
    }

    std::string_view take(std::uint64_t size) {
        if (size > packed.size() - at) throw std::invalid_argument("a packed record is cut short");
        const std::string_view taken = packed.substr(at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size);
        return taken;
    }

private:
    std::string_view packed;
    std::size_t at = 0;
};

inline std::uint64_t u64_at(std::string_view items, std::size_t index) noexcept {
    std::uint64_t value = 0;
    std::memcpy(&value, items.data() + index * sizeof value, sizeof value);
    return value;
}

// Lines, each with its place, as one packed record: the line count, the
// text's size, the places, the text (each line followed by the separator).
// Records join by concatenation.
class PlacedLines {
public:
    void add(std::uint64_t place, std::string_view line, char separator) {
        places.push_back(place);
        text.append(line);
        text.push_back(separator);
    }
    bool empty() const noexcept { return places.empty(); }

    void append_to(std::string& out) const {
        if (places.empty()) return;
        put_u64(out, places.size());
        put_u64(out, text.size());
        for (const std::uint64_t place : places) put_u64(out, place);
        out.append(text);
    }

    std::string packed() const {
        std::string out;
        append_to(out);
        return out;
    }

private:
    std::vector<std::uint64_t> places;
    std::string text;
};

// Hands take(place, line) every line of packed records, in their order,
// or until take gives false, if it gives whether to go on.
template <typename Take>
void each_placed_line(std::string_view packed, char separator, Take&& take) {
    PackedReader reader(packed);
    while (!reader.done()) {
        const std::uint64_t lines = reader.u64();
        const std::uint64_t size = reader.u64();
        const std::string_view places = reader.items(lines, sizeof(std::uint64_t));
        const std::string_view text = reader.take(size);
        std::size_t at = 0;
        for (std::size_t line = 0; line < lines; ++line) {
            const std::size_t end = text.find(separator, at);
            if (end == std::string_view::npos) throw std::invalid_argument("a packed record holds fewer lines than it says");
            const std::string_view each = text.substr(at, end - at);
            if constexpr (std::is_same_v<decltype(take(std::uint64_t{}, each)), bool>) {
                if (!take(u64_at(places, line), each)) return;
            } else {
                take(u64_at(places, line), each);
            }
            at = end + 1;
        }
    }
}

// Tops, each where a block first names it and whether the line names the
// top itself (else only what is above it: a line that ends at the top and
// is no directory, when only directories are printed). The same record
// layout, with a byte per top for the latter after the places.
class PlacedTops {
public:
    void add(std::uint64_t place, std::string_view top, bool itself, char separator) {
        places.push_back(place);
        itselves.push_back(itself ? '\1' : '\0');
        text.append(top);
        text.push_back(separator);
    }

    void append_to(std::string& out) const {
        if (places.empty()) return;
        put_u64(out, places.size());
        put_u64(out, text.size());
        for (const std::uint64_t place : places) put_u64(out, place);
        out.append(itselves);
        out.append(text);
    }

    std::string packed() const {
        std::string out;
        append_to(out);
        return out;
    }

private:
    std::vector<std::uint64_t> places;
    std::string itselves;
    std::string text;
};

template <typename Take>
void each_placed_top(std::string_view packed, char separator, Take&& take) {
    PackedReader reader(packed);
    while (!reader.done()) {
        const std::uint64_t tops = reader.u64();
        const std::uint64_t size = reader.u64();
        const std::string_view places = reader.items(tops, sizeof(std::uint64_t));
        const std::string_view itselves = reader.items(tops, 1);
        const std::string_view text = reader.take(size);
        std::size_t at = 0;
        for (std::size_t top = 0; top < tops; ++top) {
            const std::size_t end = text.find(separator, at);
            if (end == std::string_view::npos) throw std::invalid_argument("a packed record holds fewer tops than it says");
            take(u64_at(places, top), text.substr(at, end - at), itselves[top] != '\0');
            at = end + 1;
        }
    }
}

// Which tops were recorded already: a top named itself covers every later
// mention of it, one named only for what is above it covers those alike.
class SeenTops {
public:
    bool first(std::string_view top, bool itself) {
        if (whole.contains(top)) return false;
        if (itself) {
            whole.emplace(top);
            return true;
        }
        return above.emplace(top).second;
    }

private:
    SpeltSet whole;
    SpeltSet above;
};

// What the first round makes of one block in the input's order: each
// shard's lines, placed, and the block's tops.
struct OrderedCut {
    std::vector<std::string> pieces;
    std::string tops;
    std::uint64_t lines = 0;  // lines of the block, repeats and empty ones too
};

// Cuts a block as cut_by_key does (by the key's CRC-32, a line repeating
// the one before dropped, each line taken to the limit's depth first), each
// line placed at first_line and on in task.
inline OrderedCut cut_in_order(std::string_view block, char separator, std::size_t depth, std::size_t shards,
                               const DepthLimit& limit, bool directories, std::uint64_t task,
                               std::uint64_t first_line) {
    const std::size_t count = std::max<std::size_t>(shards, 1);
    std::vector<PlacedLines> parts(count);
    PlacedTops tops;
    SeenTops seen;
    std::string key;
    std::string last_key;
    std::size_t last_shard = 0;
    bool have_last = false;
    std::string_view last_line;
    bool have_line = false;
    std::string shortened;
    std::uint64_t line_number = first_line;
    auto take = [&](std::string_view line) {
        const std::uint64_t place = place_of(task, line_number++);
        if (have_line && line == last_line) return;
        last_line = line;
        have_line = true;
        const CutPath kept = limit.cut(line);
        if (kept.path.size() < line.size()) {
            shortened.assign(kept.path);
            if (kept.names_directory) shortened.push_back('/');
            line = shortened;
        }
        if (!key_of(line, depth, key)) {
            // Above every shard: nothing of it is stored below the key's depth.
            if (key.empty()) return;
            const bool itself = !directories || kept.names_directory;
            if (seen.first(key, itself)) tops.add(place, key, itself, separator);
            return;
        }
        if (!have_last || key != last_key) {
            last_shard = crc32_of(key) % count;
            if (seen.first(key, true)) tops.add(place, key, true, separator);
            last_key = key;
            have_last = true;
        }
        parts[last_shard].add(place, line, separator);
    };
    std::size_t at = 0;
    while (at < block.size()) {
        const void* found = std::memchr(block.data() + at, separator, block.size() - at);
        const std::size_t end = found == nullptr ? block.size() : static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
        take(block.substr(at, end - at));
        at = end + 1;
    }
    OrderedCut cut;
    cut.pieces.reserve(count);
    for (const PlacedLines& part : parts) cut.pieces.push_back(part.packed());
    cut.tops = tops.packed();
    cut.lines = line_number - first_line;
    return cut;
}

// The tops of several blocks' records, in their order, each kept where it
// is first recorded.
inline std::string first_tops(const std::vector<std::string_view>& records, char separator) {
    SeenTops seen;
    PlacedTops kept;
    for (const std::string_view record : records) {
        each_placed_top(record, separator, [&](std::uint64_t place, std::string_view top, bool itself) {
            if (seen.first(top, itself)) kept.add(place, top, itself, separator);
        });
    }
    return kept.packed();
}

// Printed lines, each run of them with the place of the line that printed
// it, as a chunk the client merges: the run count, then for each run its
// place and where its text ends (from the text's start), then the text.
class PrintedRuns {
public:
    void add(std::uint64_t place, std::string_view text, char separator) {
        if (runs.empty() || runs.back().first != place) runs.emplace_back(place, 0);
        bytes.append(text);
        bytes.push_back(separator);
        runs.back().second = bytes.size();
    }
    bool empty() const noexcept { return runs.empty(); }
    std::size_t size() const noexcept { return bytes.size() + runs.size() * 2 * sizeof(std::uint64_t); }
    std::uint64_t first_place() const noexcept { return runs.front().first; }

    void append_to(std::string& out) const {
        put_u64(out, runs.size());
        for (const auto& [place, end] : runs) {
            put_u64(out, place);
            put_u64(out, end);
        }
        out.append(bytes);
    }

    void clear() noexcept {
        runs.clear();
        bytes.clear();
    }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::string bytes;
};

// The prefix just above one, or an empty view above the top ones ("/",
// and a relative path's first name).
inline std::string_view parent_of(std::string_view prefix) noexcept {
    const std::size_t cut = prefix.rfind('/');
    if (cut == std::string_view::npos || prefix == "/") return {};
    return cut == 0 ? prefix.substr(0, 1) : prefix.substr(0, cut);
}

// The client's own prints, from every task's tops in input order: each
// prefix at or above the key's depth where a top first names it, the
// shallowest first. With directories, a prefix is printed where a top
// names something below it, or a top naming a directory names it; and
// a directory's prefixes are all printed by then, so the walk up from a
// top stops at the first prefix printed.
inline std::string upper_prints(const std::vector<std::string_view>& records, char separator) {
    SpeltSet printed;
    PrintedRuns runs;
    std::vector<std::string_view> chain;
    for (const std::string_view record : records) {
        each_placed_top(record, separator, [&](std::uint64_t place, std::string_view top, bool itself) {
            chain.clear();
            for (std::string_view prefix = itself ? top : parent_of(top); !prefix.empty() && !printed.contains(prefix);
                 prefix = parent_of(prefix)) {
                chain.push_back(prefix);
            }
            for (auto prefix = chain.rbegin(); prefix != chain.rend(); ++prefix) {
                printed.emplace(*prefix);
                runs.add(place, *prefix, separator);
            }
        });
    }
    std::string out;
    runs.append_to(out);
    return out;
}

// A shard's prints in the input's order: its chunks joined, and for each
// chunk the place of its first run, its offset and its size.
struct ShardPrints {
    std::string chunks;
    std::vector<std::uint64_t> table;  // three per chunk
};

// One shard's placed lines into a trie, in their order, printing each
// prefix deeper than shallowest where one process would (as its lines
// make it, or for directories only, as something goes below it or a line
// names it), cut into chunks of about chunk_bytes at line boundaries.
inline ShardPrints shard_prints(const std::vector<std::string_view>& pieces, char separator, bool directories,
                                std::size_t shallowest, std::size_t chunk_bytes) {
    quorvane::PathTrie trie;
    ShardPrints made;
    PrintedRuns chunk;
    std::uint64_t place = 0;
    auto print = [&](std::string_view path) {
        if (shallowest == 0 || depth_of(path) > shallowest) chunk.add(place, path, separator);
    };
    auto flush = [&] {
        if (chunk.empty()) return;
        made.table.push_back(chunk.first_place());
        made.table.push_back(made.chunks.size());
        chunk.append_to(made.chunks);
        made.table.push_back(made.chunks.size() - made.table[made.table.size() - 1]);
        chunk.clear();
    };
    FirstMentions<decltype(print)> mentions(trie, directories, print);
    const DepthLimit no_limit({});
    for (const std::string_view piece : pieces) {
        each_placed_line(piece, separator, [&](std::uint64_t at, std::string_view line) {
            place = at;
            mentions.take(no_limit.cut(line));
            if (chunk.size() >= chunk_bytes) flush();
        });
    }
    flush();
    return made;
}

// A placed piece less its lines that add nothing to its own trie: every
// prefix of such a line was made by a line before it in the piece, so in
// a shard's trie too, and it prints nothing there. Given back as it is
// when a trial on its first trial_bytes of lines keeps more than half of
// them, or when folding saves nothing.
inline std::optional<std::string> folded_piece(std::string_view piece, char separator, std::size_t trial_bytes) {
    auto fold = [&](std::size_t most_bytes, PlacedLines& kept) {
        quorvane::PathTrie trie;
        std::size_t seen = 0;
        std::size_t kept_bytes = 0;
        struct Made {
            bool* any;
            void created(std::size_t) const noexcept { *any = true; }
            void grew(std::size_t) const noexcept {}
        };
        each_placed_line(piece, separator, [&](std::uint64_t place, std::string_view line) {
            if (seen >= most_bytes) return false;
            seen += line.size() + 1;
            bool any = false;
            trie.insert_reporting(line, Made{&any});
            if (any) {
                kept_bytes += line.size() + 1;
                kept.add(place, line, separator);
            }
            return true;
        });
        return std::pair{seen, kept_bytes};
    };
    PlacedLines trial;
    const auto [tried, kept_in_trial] = fold(trial_bytes, trial);
    if (2 * kept_in_trial > tried) return std::nullopt;
    PlacedLines kept;
    const auto [all, kept_bytes] = fold(SIZE_MAX, kept);
    if (kept_bytes >= all) return std::nullopt;
    return kept.packed();
}

// A chunk of printed runs as merge_runs reads it.
struct RunSource {
    std::string_view runs;  // place and end, two u64 each
    std::string_view text;
    std::size_t count = 0;

    static RunSource of(std::string_view chunk) {
        if (chunk.empty()) return {};
        PackedReader reader(chunk);
        RunSource source;
        const std::uint64_t count = reader.u64();
        source.runs = reader.items(count, 2 * sizeof(std::uint64_t));
        source.count = static_cast<std::size_t>(count);
        source.text = chunk.substr(sizeof(std::uint64_t) + source.runs.size());
        return source;
    }
    std::uint64_t place(std::size_t run) const noexcept { return u64_at(runs, 2 * run); }
    std::uint64_t end(std::size_t run) const noexcept { return u64_at(runs, 2 * run + 1); }
    std::uint64_t start(std::size_t run) const noexcept { return run == 0 ? 0 : end(run - 1); }
};

// The runs of the sources whose place is below bound, from each source's
// cursor on, merged by place onto out (a tie goes to the earlier source:
// the client's prints come first, as they are shallower); each cursor
// moved past what was taken.
inline void merge_runs(const std::vector<RunSource>& sources, std::vector<std::size_t>& cursors, std::uint64_t bound,
                       std::string& out) {
    using Next = std::pair<std::uint64_t, std::size_t>;  // place, source
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    for (std::size_t source = 0; source < sources.size(); ++source) {
        if (cursors[source] < sources[source].count && sources[source].place(cursors[source]) < bound) {
            next.emplace(sources[source].place(cursors[source]), source);
        }
    }
    while (!next.empty()) {
        const std::size_t source = next.top().second;
        next.pop();
        const RunSource& from = sources[source];
        std::size_t& run = cursors[source];
        // Its runs up to the next source's go in one copy.
        const std::uint64_t until = next.empty() ? bound : std::min(bound, next.top().first);
        const std::size_t first = run;
        while (run < from.count && from.place(run) < until) ++run;
        // A tie with a later source goes to this one.
        while (run < from.count && from.place(run) == until && until < bound && source < next.top().second) ++run;
        const std::uint64_t start = from.start(first);
        const std::uint64_t end = from.end(run - 1);
        if (end < start || end > from.text.size()) throw std::invalid_argument("a chunk's runs end past its text");
        out.append(from.text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        if (run < from.count && from.place(run) < bound) next.emplace(from.place(run), source);
    }
}

}  // namespace pathtrie_native
