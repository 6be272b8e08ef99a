// libFuzzer target for the command's native road: the input is the bytes
// of an input file, fed to the line reader in chunks of sizes the input
// picks, with one of the two separators; the trie it fills is listed
// through an output buffer of a size the input picks, in the trie's order,
// in byte order and as a count, and each is checked byte for byte against
// the reference trie of the tests fed the same lines. The same lines in
// the input's order, all prefixes or directories only, to a depth the
// input picks or none, are checked against a plain model: each prefix
// once, when first named, the shortest first; directories alone in the
// trie's order and byte order are the listings of the lines cut to the
// depth with only the model's directories left in. The first round of the
// cluster mode cuts the same lines, and every line must land in exactly
// one shard, the one its key says. The threaded road reads the same bytes
// from a regular file in ranges of a size the input picks, on a few
// threads with tasks, samples and windows the input picks, and must write
// what one thread writes, in every order, all prefixes or directories
// only, and the same count; so must it from the lines as a caller's list
// of paths.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "directory_marks.hpp"
#include "first_mentions.hpp"
#include "input_chunks.hpp"
#include "threaded_road.hpp"
#include "unique_paths.hpp"
#include "key_shards.hpp"
#include "line_reader.hpp"
#include "output_buffer.hpp"
#include "path_trie.hpp"
#include "reference_trie.hpp"
#include "trie_listing.hpp"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

struct NoPause {
    void operator()() const noexcept {}
};

std::string joined(const std::vector<std::string>& lines, char separator) {
    std::string text;
    for (const std::string& line : lines) {
        text.append(line);
        text.push_back(separator);
    }
    return text;
}

// What the road writes for a trie, in the order asked, through an output
// buffer of the given capacity: small ones fill often and meet lines
// longer than themselves.
std::string written(const quorvane::PathTrie& trie, pathtrie_native::Order order, char separator,
                    std::size_t capacity, const pathtrie_native::ListedNodes& listed = {}) {
    pathtrie_native::StringSink sink;
    pathtrie_native::OutputBuffer<pathtrie_native::StringSink> out(sink, separator, capacity);
    auto line = [&out](std::string_view path) { out.line(path); };
    NoPause no_pause;
    pathtrie_native::list_prefixes(trie, order, 0, line, no_pause, listed);
    out.flush();
    return sink.result();
}

// The lines of the whole input as the reader must give them.
std::vector<std::string> lines_of(std::string_view bytes, char separator) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find(separator, at);
        if (end == std::string_view::npos) end = bytes.size();
        lines.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// How the listing spells the prefix that the names reach.
std::string spelt(const std::vector<std::string>& names, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (!path.empty() && path.back() != '/') path.push_back('/');
        path.append(names[i]);
    }
    return path;
}

// The names the trie stores for a path, the root's "/" first.
std::vector<std::string> stored_names(std::string_view path) {
    std::vector<std::string> names;
    if (path.starts_with('/')) names.emplace_back("/");
    for (const std::string& name : lines_of(path, '/')) {
        if (!name.empty() && name != ".") names.push_back(name);
    }
    return names;
}

// The model of the input's order: for each line in turn, the prefixes it
// names (with directories, those it has something below, and itself when
// it ends in "/") of at most most names, those not printed before, the
// shortest first.
std::vector<std::string> first_mentions(const std::vector<std::string>& lines, bool directories,
                                        std::optional<std::size_t> most) {
    std::set<std::string> printed;
    std::vector<std::string> order;
    for (const std::string& line : lines) {
        const std::vector<std::string> names = stored_names(line);
        const bool absolute = line.starts_with('/');
        std::size_t last = names.size();
        if (directories) last = line.ends_with('/') ? names.size() : (names.empty() ? 0 : names.size() - 1);
        for (std::size_t count = 1; count <= last; ++count) {
            if (most && count - absolute > *most) break;
            std::string prefix = spelt(names, count);
            if (printed.insert(prefix).second) order.push_back(std::move(prefix));
        }
    }
    return order;
}

// What the road writes in the input's order, through an output buffer of
// the given capacity.
std::string written_as_found(const std::vector<std::string>& lines, bool directories,
                             std::optional<std::size_t> most, char separator, std::size_t capacity) {
    quorvane::PathTrie trie;
    pathtrie_native::StringSink sink;
    pathtrie_native::OutputBuffer<pathtrie_native::StringSink> out(sink, separator, capacity);
    auto line = [&out](std::string_view path) { out.line(path); };
    pathtrie_native::FirstMentions<decltype(line)> mentions(trie, directories, line);
    const pathtrie_native::DepthLimit limit(most);
    for (const std::string& path : lines) mentions.take(limit.cut(path));
    out.flush();
    return sink.result();
}

}  // namespace

// The threaded road's calls back: nothing to look at or count.
struct QuietCaller {
    void pause() const noexcept {}
    void read(std::uint64_t) const noexcept {}
    void printed(std::uint64_t) const noexcept {}
};

struct Gathered {
    std::string text;
    void block(const pathtrie_native::LineBlock& lines) { text.append(lines.bytes()); }
    void write(std::string_view bytes) { text.append(bytes); }
};

// What the threaded road writes for the bytes, read from a regular file
// (a memfd) in ranges of chunk_size, or their count and a newline.
std::string written_on_threads(const std::string& whole, char separator, pathtrie_native::ThreadedJob job,
                               const pathtrie_native::ThreadedTuning& tuning, std::size_t chunk_size,
                               const pathtrie_native::ThreadedSelection& selection = {}) {
    const int fd = memfd_create("fuzz-input", 0);
    check(fd >= 0, "a memfd for the input");
    check(::write(fd, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size()), "the input written");
    ::lseek(fd, 0, SEEK_SET);
    std::string result;
    {
        const std::vector<int> inputs{fd};
        pathtrie_native::JobState state;
        pathtrie_native::ChunkQueue queue(state, tuning.threads);
        pathtrie_native::InputFeeder feeder(inputs, separator, chunk_size, queue);
        QuietCaller caller;
        struct NoCheck {
            void check() const noexcept {}
        } no_check;
        // Half the file before the plan, half read on while the builders run.
        while (!feeder.done() && queue.byte_count() < whole.size() / 2) feeder.step(no_check);
        Gathered out;
        const std::size_t total =
            pathtrie_native::run_threaded(state, queue, feeder,
                                          pathtrie_native::plan_of(queue, tuning, selection.limit()),
                                          job, selection, tuning, separator, false, out, caller);
        result = job == pathtrie_native::ThreadedJob::count ? std::to_string(total) + "\n" : out.text;
    }
    ::close(fd);
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const char separator = input.ConsumeBool() ? '\0' : '\n';
    const auto depth = input.ConsumeIntegralInRange<std::size_t>(1, 4);
    const auto shards = input.ConsumeIntegralInRange<std::size_t>(1, 5);
    const auto capacity = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    const bool directories = input.ConsumeBool();
    const auto depth_asked = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    const std::optional<std::size_t> most =
        depth_asked == 4 ? std::nullopt : std::optional<std::size_t>(depth_asked);
    pathtrie_native::ThreadedTuning tuning;
    tuning.threads = input.ConsumeIntegralInRange<std::size_t>(2, 4);
    tuning.tasks_per_thread = input.ConsumeIntegralInRange<std::size_t>(1, 3);
    tuning.sample_lines = input.ConsumeIntegralInRange<std::size_t>(1, 64);
    tuning.window_per_thread = input.ConsumeIntegralInRange<std::size_t>(1, 2);
    tuning.listing_window_per_thread = input.ConsumeIntegralInRange<std::size_t>(1, 3);
    // A share of the listing down to one line: every subtree the sample saw
    // twice or more is opened for the listing.
    tuning.listing_parts_per_thread = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    const auto range_size = input.ConsumeIntegralInRange<std::size_t>(1, 48);
    std::vector<std::string> chunks;
    std::string whole;
    while (input.remaining_bytes() > 0) {
        chunks.push_back(input.ConsumeRandomLengthString(64));
        whole += chunks.back();
    }

    std::vector<std::string> read;
    pathtrie_native::LineReader reader(separator, 1);  // feed() alone: no chunk of its own is read
    auto keep = [&read](std::string_view line) { read.emplace_back(line); };
    for (const std::string& chunk : chunks) reader.feed(chunk, keep);
    reader.finish(keep);
    const std::vector<std::string> expected_lines = lines_of(whole, separator);
    check(read == expected_lines, "the reader gives every line, however the chunks cut them");

    quorvane::PathTrie trie;
    reference::Trie reference;
    for (const std::string& line : read) {
        trie.insert(line);
        reference.insert(line);
    }
    std::vector<std::string> listing = reference.listing();
    check(written(trie, pathtrie_native::Order::trie, separator, capacity) == joined(listing, separator),
          "the listing is the reference's, byte for byte, in its order");
    check(trie.size() == listing.size(), "the count is the number of prefixes");
    std::sort(listing.begin(), listing.end());
    check(written(trie, pathtrie_native::Order::sorted, separator, capacity) == joined(listing, separator),
          "the sorted listing is the reference's in byte order");

    const std::string listed = written(trie, pathtrie_native::Order::trie, separator, capacity);
    const std::string sorted = written(trie, pathtrie_native::Order::sorted, separator, capacity);
    using pathtrie_native::ThreadedJob;
    check(written_on_threads(whole, separator, ThreadedJob::trie, tuning, range_size) == listed,
          "on threads, the listing is one thread's, byte for byte");
    check(written_on_threads(whole, separator, ThreadedJob::sorted, tuning, range_size) == sorted,
          "on threads, the sorted listing is one thread's");
    check(written_on_threads(whole, separator, ThreadedJob::count, tuning, range_size) ==
              std::to_string(trie.size()) + "\n",
          "on threads, the count is one thread's");
    std::vector<std::string_view> views(read.begin(), read.end());
    pathtrie_native::UniquePathsOptions options;
    options.order = pathtrie_native::LineOrder::trie;
    options.jobs = tuning.threads;
    options.threading_from = 1;  // taken if the sample spreads, else one thread: the same lines either way
    std::string from_list;
    auto gather = [&](std::string_view line) {
        from_list.append(line);
        from_list.push_back(separator);
    };
    pathtrie_native::unique_paths(views, options, gather, [] {});
    check(from_list == listed, "a caller's list of paths on threads lists as one thread");
    options.order = pathtrie_native::LineOrder::input;
    options.dirs = directories;
    options.max_depth = most;
    std::string in_order;
    // The other orders' instances hand on no path.
    auto gather_in_order = [&](std::string_view line, std::size_t path = std::string_view::npos) {
        check(path < views.size() && views[path].size() >= line.size(), "a line's path is one of the list's");
        in_order.append(line);
        in_order.push_back(separator);
    };
    pathtrie_native::unique_paths(views, options, gather_in_order, [] {});
    check(in_order == joined(first_mentions(read, directories, most), separator),
          "a caller's list in the input's order, by runs on threads, is the model's");

    check(written_as_found(read, false, std::nullopt, separator, capacity) ==
              joined(first_mentions(read, false, std::nullopt), separator),
          "in the input's order, each prefix when first named, the shortest first");
    check(written_as_found(read, directories, most, separator, capacity) ==
              joined(first_mentions(read, directories, most), separator),
          "directories and depths in the input's order are the model's");

    const std::string found_in_order = written_as_found(read, false, std::nullopt, separator, capacity);
    check(written_on_threads(whole, separator, ThreadedJob::input, tuning, range_size) == found_in_order,
          "on threads, the input's order is one thread's");
    const std::string found_selected = written_as_found(read, directories, most, separator, capacity);
    const pathtrie_native::ThreadedSelection selection{directories, most};
    check(written_on_threads(whole, separator, ThreadedJob::input, tuning, range_size, selection) == found_selected,
          "on threads, directories and depths in the input's order are one thread's");
    const auto found_lines =
        static_cast<std::size_t>(std::count(found_selected.begin(), found_selected.end(), separator));
    const std::string counted = written_on_threads(whole, separator, ThreadedJob::count, tuning, range_size, selection);
    // To a depth: the trie of the lines cut, listed, sorted and counted.
    quorvane::PathTrie cut_trie;
    const pathtrie_native::DepthLimit limit(most);
    for (const std::string& line : read) cut_trie.insert(limit.cut(line).path);
    if (directories) {
        check(counted == std::to_string(found_lines) + "\n", "on threads, the count of directories is the lines printed");
        // The cut trie's listings with only the model's directories left in;
        // one thread's by the marks the command keeps, and the threads'.
        const std::vector<std::string> found = first_mentions(read, true, most);
        const std::set<std::string> found_set(found.begin(), found.end());
        quorvane::PathTrie marked_trie;
        pathtrie_native::NamedDirectories named;
        for (const std::string& line : read) pathtrie_native::insert_naming(marked_trie, limit.cut(line), named);
        for (const auto order : {pathtrie_native::Order::trie, pathtrie_native::Order::sorted}) {
            std::string expected;
            for (const std::string& line : lines_of(written(cut_trie, order, separator, capacity), separator)) {
                if (found_set.contains(line)) expected.append(line).push_back(separator);
            }
            check(written(marked_trie, order, separator, capacity, pathtrie_native::ListedNodes(named)) == expected,
                  "directories listed by their marks on one thread are the model's");
            const ThreadedJob job = order == pathtrie_native::Order::trie ? ThreadedJob::trie : ThreadedJob::sorted;
            check(written_on_threads(whole, separator, job, tuning, range_size, selection) == expected,
                  "on threads, directories listed in either order are one thread's");
        }
        // The command's road for directories in the input's and byte order:
        // every prefix of each line's directory, on one thread and on threads.
        const pathtrie_native::ThreadedSelection as_directories{false, most, true};
        const pathtrie_native::DepthLimit directory_limit(most, true);
        quorvane::PathTrie directory_trie;
        for (const std::string& line : read) directory_trie.insert(directory_limit.cut(line).path);
        std::string sorted_found;
        for (const std::string& line : lines_of(written(cut_trie, pathtrie_native::Order::sorted, separator, capacity),
                                                separator)) {
            if (found_set.contains(line)) sorted_found.append(line).push_back(separator);
        }
        check(written(directory_trie, pathtrie_native::Order::sorted, separator, capacity) == sorted_found,
              "the lines' directories listed in byte order are the model's directories");
        check(written_on_threads(whole, separator, ThreadedJob::sorted, tuning, range_size, as_directories) ==
                  sorted_found,
              "on threads, the lines' directories in byte order are the model's directories");
        check(written_on_threads(whole, separator, ThreadedJob::input, tuning, range_size, as_directories) ==
                  found_selected,
              "on threads, the lines' directories in the input's order are the model's directories");
        check(written_on_threads(whole, separator, ThreadedJob::count, tuning, range_size, as_directories) == counted,
              "on threads, the lines' directories are as many as the directories");
    } else {
        check(written_on_threads(whole, separator, ThreadedJob::sorted, tuning, range_size, selection) ==
                  written(cut_trie, pathtrie_native::Order::sorted, separator, capacity),
              "on threads, the sorted listing to a depth is one thread's");
        check(written_on_threads(whole, separator, ThreadedJob::trie, tuning, range_size, selection) ==
                  written(cut_trie, pathtrie_native::Order::trie, separator, capacity),
              "on threads, the listing to a depth is one thread's");
    }

    const pathtrie_native::KeyShards cut = pathtrie_native::cut_by_key(whole, separator, depth, shards, {});
    std::size_t placed = 0;
    std::string key;
    for (std::size_t shard = 0; shard < cut.parts.size(); ++shard) {
        for (const std::string& line : lines_of(cut.parts[shard], separator)) {
            check(pathtrie_native::key_of(line, depth, key), "a shard's line has nodes below its key");
            check(pathtrie_native::crc32_of(key) % shards == shard, "a line is in its key's shard");
            check(std::binary_search(cut.keys.begin(), cut.keys.end(), key), "a line's key is among the keys");
            ++placed;
        }
    }
    // The cut drops a line just as the one before it: it adds nothing to a trie.
    std::size_t below_keys = 0;
    for (std::size_t at = 0; at < read.size(); ++at) {
        if (at > 0 && read[at] == read[at - 1]) continue;
        below_keys += pathtrie_native::key_of(read[at], depth, key);
    }
    check(placed == below_keys, "every line with nodes below its key is in one shard");
    return 0;
}
