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

// A number in seven-bit groups, the lowest first: a place's step from the
// one before takes a byte or two, where lines follow each other.
inline void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

class VarintReader {
public:
    explicit VarintReader(std::string_view bytes, std::size_t at = 0) noexcept : bytes(bytes), at(at) {}

    bool done() const noexcept { return at >= bytes.size(); }
    std::size_t offset() const noexcept { return at; }

    std::uint64_t next() {
        std::uint64_t value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at >= bytes.size()) throw std::invalid_argument("a packed record is cut short");
            const auto byte = static_cast<unsigned char>(bytes[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7FU) << shift;
            if ((byte & 0x80U) == 0) return value;
        }
        throw std::invalid_argument("a packed record holds a number too long");
    }

private:
    std::string_view bytes;
    std::size_t at;
};

// Places, each as its step from the one before (the first from 0).
class PlaceSteps {
public:
    void add(std::uint64_t place) {
        put_varint(bytes, place - last);
        last = place;
    }
    const std::string& encoded() const noexcept { return bytes; }

private:
    std::string bytes;
    std::uint64_t last = 0;
};

class PlaceReader {
public:
    explicit PlaceReader(std::string_view steps) noexcept : steps(steps) {}
    std::uint64_t next() { return last += steps.next(); }

private:
    VarintReader steps;
    std::uint64_t last = 0;
};

// Lines, each with its place, as one packed record: the line count, the
// places' size, the text's size, the places (as steps), the text (each line
// followed by the separator). Records join by concatenation.
class PlacedLines {
public:
    void add(std::uint64_t place, std::string_view line, char separator) {
        places.add(place);
        ++count;
        text.append(line);
        text.push_back(separator);
    }
    bool empty() const noexcept { return count == 0; }

    void append_to(std::string& out) const {
        if (count == 0) return;
        put_u64(out, count);
        put_u64(out, places.encoded().size());
        put_u64(out, text.size());
        out.append(places.encoded());
        out.append(text);
    }

    std::string packed() const {
        std::string out;
        append_to(out);
        return out;
    }

private:
    PlaceSteps places;
    std::uint64_t count = 0;
    std::string text;
};

// Hands take(place, line) every line of packed records, in their order,
// or until take gives false, if it gives whether to go on.
template <typename Take>
void each_placed_line(std::string_view packed, char separator, Take&& take) {
    PackedReader reader(packed);
    while (!reader.done()) {
        const std::uint64_t lines = reader.u64();
        const std::uint64_t steps = reader.u64();
        const std::uint64_t size = reader.u64();
        PlaceReader places(reader.take(steps));
        const std::string_view text = reader.take(size);
        std::size_t at = 0;
        for (std::size_t line = 0; line < lines; ++line) {
            const std::size_t end = text.find(separator, at);
            if (end == std::string_view::npos) throw std::invalid_argument("a packed record holds fewer lines than it says");
            const std::string_view each = text.substr(at, end - at);
            if constexpr (std::is_same_v<decltype(take(std::uint64_t{}, each)), bool>) {
                if (!take(places.next(), each)) return;
            } else {
                take(places.next(), each);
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
        places.add(place);
        itselves.push_back(itself ? '\1' : '\0');
        text.append(top);
        text.push_back(separator);
    }

    void append_to(std::string& out) const {
        if (itselves.empty()) return;
        put_u64(out, itselves.size());
        put_u64(out, places.encoded().size());
        put_u64(out, text.size());
        out.append(places.encoded());
        out.append(itselves);
        out.append(text);
    }

    std::string packed() const {
        std::string out;
        append_to(out);
        return out;
    }

private:
    PlaceSteps places;
    std::string itselves;
    std::string text;
};

template <typename Take>
void each_placed_top(std::string_view packed, char separator, Take&& take) {
    PackedReader reader(packed);
    while (!reader.done()) {
        const std::uint64_t tops = reader.u64();
        const std::uint64_t steps = reader.u64();
        const std::uint64_t size = reader.u64();
        PlaceReader places(reader.take(steps));
        const std::string_view itselves = reader.items(tops, 1);
        const std::string_view text = reader.take(size);
        std::size_t at = 0;
        for (std::size_t top = 0; top < tops; ++top) {
            const std::size_t end = text.find(separator, at);
            if (end == std::string_view::npos) throw std::invalid_argument("a packed record holds fewer tops than it says");
            take(places.next(), text.substr(at, end - at), itselves[top] != '\0');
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
    LinesToCut lines(limit);
    std::uint64_t line_number = first_line;
    auto take = [&](std::string_view line) {
        const std::uint64_t place = place_of(task, line_number++);
        CutPath kept{};
        if (!lines.take(line, kept)) return;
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
    each_line_in(block, separator, take);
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
// it, as a chunk the client merges: the run count, the runs' size, for each
// run its place (as a step from the one before) and its text's size, then
// the text.
class PrintedRuns {
public:
    void add(std::uint64_t place, std::string_view text, char separator) {
        if (count == 0 || place != open_place) {
            close_run();
            if (count == 0) first = place;
            open_place = place;
            open_start = bytes.size();
            ++count;
        }
        bytes.append(text);
        bytes.push_back(separator);
    }
    bool empty() const noexcept { return count == 0; }
    std::size_t size() const noexcept { return bytes.size() + runs.size(); }
    std::uint64_t first_place() const noexcept { return first; }

    void append_to(std::string& out) {
        close_run();
        put_u64(out, count);
        put_u64(out, runs.size());
        out.append(runs);
        out.append(bytes);
    }

    void clear() noexcept {
        runs.clear();
        bytes.clear();
        count = 0;
        last_place = 0;
        closed = count;
    }

private:
    void close_run() {
        if (closed == count) return;
        put_varint(runs, open_place - last_place);
        put_varint(runs, bytes.size() - open_start);
        last_place = open_place;
        closed = count;
    }

    std::string runs;
    std::string bytes;
    std::uint64_t count = 0;   // runs
    std::uint64_t closed = 0;  // runs encoded
    std::uint64_t first = 0;
    std::uint64_t open_place = 0;
    std::size_t open_start = 0;
    std::uint64_t last_place = 0;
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

// A shard's prints cut into chunks of about chunk_bytes, each chunk ended
// only between two lines' prints.
class PrintChunks {
public:
    PrintChunks(char separator, std::size_t chunk_bytes) noexcept : separator(separator), chunk_bytes(chunk_bytes) {}

    void add(std::uint64_t place, std::string_view path) { chunk.add(place, path, separator); }

    // A line's prints are all in.
    void after_line() {
        if (chunk.size() >= chunk_bytes) flush();
    }

    ShardPrints done() {
        flush();
        return std::move(made);
    }

private:
    void flush() {
        if (chunk.empty()) return;
        const std::size_t offset = made.chunks.size();
        chunk.append_to(made.chunks);
        made.table.insert(made.table.end(), {chunk.first_place(), offset, made.chunks.size() - offset});
        chunk.clear();
    }

    char separator;
    std::size_t chunk_bytes;
    PrintedRuns chunk;
    ShardPrints made;
};

// One shard's placed lines into a trie, in their order, printing each
// prefix deeper than shallowest where one process would (as its lines
// make it, or for directories only, as something goes below it or a line
// names it), cut into chunks of about chunk_bytes at line boundaries.
inline ShardPrints shard_prints(const std::vector<std::string_view>& pieces, char separator, bool directories,
                                std::size_t shallowest, std::size_t chunk_bytes) {
    quorvane::PathTrie trie;
    PrintChunks chunks(separator, chunk_bytes);
    std::uint64_t place = 0;
    auto print = [&](std::string_view path) {
        if (shallowest == 0 || depth_of(path) > shallowest) chunks.add(place, path);
    };
    FirstMentions<decltype(print)> mentions(trie, directories, print);
    const DepthLimit no_limit({});
    for (const std::string_view piece : pieces) {
        each_placed_line(piece, separator, [&](std::uint64_t at, std::string_view line) {
            place = at;
            mentions.take(no_limit.cut(line));
            chunks.after_line();
        });
    }
    return chunks.done();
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

// A chunk of printed runs as merge_runs reads it, and how far it is read:
// the next run's place step, where its text starts, the place of the last
// run taken.
struct RunSource {
    std::string_view runs;
    std::string_view text;

    static RunSource of(std::string_view chunk) {
        if (chunk.empty()) return {};
        PackedReader reader(chunk);
        reader.u64();
        RunSource source;
        source.runs = reader.take(reader.u64());
        source.text = chunk.substr(2 * sizeof(std::uint64_t) + source.runs.size());
        return source;
    }
};

struct RunCursor {
    std::size_t runs_at = 0;
    std::size_t text_at = 0;
    std::uint64_t place = 0;
};

struct NextRun {
    std::uint64_t place;
    std::size_t text_end;
    std::size_t runs_after;
};

inline bool exhausted(const RunSource& source, const RunCursor& cursor) noexcept {
    return cursor.runs_at >= source.runs.size();
}

inline NextRun next_run(const RunSource& source, const RunCursor& cursor) {
    VarintReader reader(source.runs, cursor.runs_at);
    const std::uint64_t place = cursor.place + reader.next();
    const std::uint64_t length = reader.next();
    if (length > source.text.size() - cursor.text_at) throw std::invalid_argument("a chunk's runs end past its text");
    return {place, cursor.text_at + static_cast<std::size_t>(length), reader.offset()};
}

// The runs of the sources whose place is below bound, from each cursor on,
// merged by place onto out (a tie goes to the earlier source: the client's
// prints come first, as they are shallower); each cursor moved past what
// was taken.
inline void merge_runs(const std::vector<RunSource>& sources, std::vector<RunCursor>& cursors, std::uint64_t bound,
                       std::string& out) {
    using Next = std::pair<std::uint64_t, std::size_t>;  // place, source
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    auto queue_next = [&](std::size_t source) {
        if (exhausted(sources[source], cursors[source])) return;
        const std::uint64_t place = next_run(sources[source], cursors[source]).place;
        if (place < bound) next.emplace(place, source);
    };
    for (std::size_t source = 0; source < sources.size(); ++source) queue_next(source);
    while (!next.empty()) {
        const std::size_t source = next.top().second;
        next.pop();
        const RunSource& from = sources[source];
        RunCursor& cursor = cursors[source];
        // Its runs up to the next source's go in one copy; a tie with a
        // later source goes to this one.
        const std::uint64_t until = next.empty() ? bound : std::min(bound, next.top().first);
        const bool wins_tie = !next.empty() && until < bound && source < next.top().second;
        const std::size_t start = cursor.text_at;
        while (!exhausted(from, cursor)) {
            const NextRun run = next_run(from, cursor);
            if (!(run.place < until || (run.place == until && wins_tie))) break;
            cursor = {run.runs_after, run.text_end, run.place};
        }
        out.append(from.text.substr(start, cursor.text_at - start));
        queue_next(source);
    }
}

}  // namespace pathtrie_native
