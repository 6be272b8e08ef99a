// The threaded road's input as a queue of chunks of whole lines, which the
// calling thread fills in order (a regular file cut into ranges at once,
// each read by the builder that routes it; a stream read a chunk at a
// time, never more held than a bounded number of chunks ahead of the
// build), and each chunk given back once every builder has passed it. A chunk's lines are its own: a last one without a separator
// counts, as at the end of an input. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_reader.hpp"
#include "line_routing.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// Reads count bytes at offset, fewer only at the file's end; a failure
// is the input's.
inline std::size_t read_at(int fd, char* into, std::size_t count, std::uint64_t offset, std::size_t input) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t step = ::pread(fd, into + got, count - got, static_cast<off_t>(offset + got));
        if (step < 0) {
            if (errno == EINTR) continue;
            throw ReadFailure{input, errno};
        }
        if (step == 0) break;
        got += static_cast<std::size_t>(step);
    }
    return got;
}

// Room freed by one chunk and handed to a later one: a chunk's bytes and
// routes are made on the thread that routes it and freed on the last one
// past it, and the heap keeps what a thread frees for the thread that took
// it, so that every builder's share of the heap came to hold spare chunks
// of its own, resident; reused, no more room is ever made than the chunks
// held at once need.
template <typename Room>
class Spares {
public:
    Room take() {
        const std::lock_guard held(guard);
        // A place among the spares for the room once it comes back, made
        // now, while memory may still be asked for: a give cannot fail.
        if (spare.capacity() < spare.size() + lent + 1) spare.reserve(2 * (spare.size() + lent + 1));
        ++lent;
        if (spare.empty()) return Room();
        Room taken = std::move(spare.back());
        spare.pop_back();
        return taken;
    }

    // Room taken here or anywhere else; without a place for it, it goes.
    void give(Room&& room) noexcept {
        room.clear();
        const std::lock_guard held(guard);
        if (lent > 0) --lent;
        if (spare.size() < spare.capacity()) spare.push_back(std::move(room));
    }

    // Once no more is taken: the spares go.
    void drop() noexcept {
        const std::lock_guard held(guard);
        std::vector<Room>().swap(spare);
        lent = 0;
    }

private:
    std::mutex guard;
    std::vector<Room> spare;
    std::size_t lent = 0;
};

struct ChunkSpares {
    Spares<std::string> bytes;
    Spares<RoutedChunk> routes;
};

// One chunk: bytes split at the separator (a stream's, or a range of a
// regular file, read when it is routed), or a run of a caller's paths;
// its routing, done once by whichever builder gets to it first; and how
// many builders have yet to pass it.
struct Chunk {
    std::size_t input = 0;
    std::string_view bytes;
    std::string owned;
    // A range of a regular file: the lines that start in [start, end) of
    // it, the first of its lines at first; read by load.
    int fd = -1;
    std::uint64_t first = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t file_end = 0;
    std::span<const std::string_view> paths;  // when the chunk is a caller's paths
    char separator = '\n';

    std::atomic<bool> claimed{false};  // a builder is routing it
    std::atomic<bool> routed{false};
    RoutedChunk routes;
    std::atomic<std::size_t> passes_left{0};
    bool loaded = false;

    template <typename Each>
    void for_each_line(Each&& each) const {
        if (!paths.empty()) {
            for (std::size_t at = 0; at < paths.size(); ++at) each(paths[at], static_cast<std::uint32_t>(at));
            return;
        }
        std::size_t at = 0;
        while (at < bytes.size()) {
            const void* found = std::memchr(bytes.data() + at, separator, bytes.size() - at);
            const std::size_t end =
                found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
            each(bytes.substr(at, end - at), static_cast<std::uint32_t>(at));
            at = end + 1;
        }
    }

    std::string_view text(const LineRef& line) const noexcept {
        if (!paths.empty()) return paths[line.offset].substr(0, line.length);
        return bytes.substr(line.offset, line.length);
    }

    bool from_file() const noexcept { return fd >= 0; }

    // A file's range read: from the byte before it (whether a line starts
    // at start) on to the separator that ends the last line starting
    // before end. owned[i] is the file's byte from + i. The room for it
    // comes from the spares, with a page more for the line the range's end
    // cuts, so that it seldom grows.
    void load(ChunkSpares& spares) {
        if (!from_file() || loaded) return;
        const std::uint64_t from = start > first ? start - 1 : start;
        constexpr std::size_t more = 4096;
        owned = spares.bytes.take();
        owned.reserve(static_cast<std::size_t>(end - from) + more);
        owned.resize(static_cast<std::size_t>(end - from));
        owned.resize(read_at(fd, owned.data(), owned.size(), from, input));
        const auto last_byte = static_cast<std::size_t>(end - 1 - from);  // the last one of the range
        std::size_t tail = owned.find(separator, last_byte);
        while (tail == std::string::npos && from + owned.size() < file_end) {
            const std::size_t had = owned.size();
            owned.resize(had + more);
            const std::size_t got = read_at(fd, owned.data() + had, more, from + had, input);
            owned.resize(had + got);
            if (got == 0) break;
            tail = owned.find(separator, std::max(had, last_byte));
        }
        const std::size_t stop = tail == std::string::npos ? owned.size() : tail + 1;
        std::size_t head = 0;
        if (start > first) {
            const std::size_t found = owned.find(separator);
            head = found == std::string::npos ? owned.size() : found + 1;
        }
        bytes = head < stop && from + head < end ? std::string_view(owned).substr(head, stop - head) : std::string_view();
        loaded = true;
    }

    // Its routes, in room a chunk before it gave back.
    void route(const CutPlan& plan, const DepthLimit& limit, const RoutingThreads& threads, const JobState& state,
               RoutingRoom& room, ChunkSpares& spares) {
        routes = spares.routes.take();
        route_chunk(*this, plan, limit, threads, state, room, routes);
    }

    // Nothing reads the chunk again: its room goes to the spares.
    void release(ChunkSpares& spares) noexcept {
        spares.routes.give(std::move(routes));
        routes = RoutedChunk();
        spares.bytes.give(std::move(owned));
        owned = std::string();
        bytes = {};
    }

    // Whether its offsets and lengths fit the routing's 32 bits, and its
    // line numbers their 29.
    bool fits() const noexcept {
        if (paths.empty()) return bytes.size() < most_lines_in_chunk && end - start < most_lines_in_chunk;
        return paths.size() < most_lines_in_chunk &&
               std::ranges::all_of(paths, [](std::string_view path) { return path.size() < (std::size_t{1} << 31); });
    }
};

// Lines taken from the queue's chunks for a plan, and the copies of those
// read from files' ranges not read yet, side by side: the lines' views
// hold while it lives, and nothing of it outlives the plan.
struct Sample {
    std::vector<std::string_view> lines;
    std::string read;
};

// The chunks in input order. The calling thread appends; the builders
// take chunk by place, waiting for one not read yet. Appends and the
// queue's shape are under the job's lock; a chunk, once there, stays at
// its address until the queue goes.
class ChunkQueue {
public:
    // builders: how many threads must pass each chunk before it goes.
    ChunkQueue(JobState& state, std::size_t builders) noexcept : state(state), builders(builders) {}

    void append(std::unique_ptr<Chunk> chunk) {
        chunk->passes_left.store(builders, std::memory_order_relaxed);
        bytes += chunk->bytes.size() + (chunk->end - chunk->start);
        if (!chunk->from_file() && chunk->paths.empty()) held_streamed.fetch_add(1, std::memory_order_relaxed);
        state.locked([&] { chunks.push_back(std::move(chunk)); });
        state.wake_all();
    }

    void end() {
        state.locked([&] { ended = true; });
        state.wake_all();
    }

    // The chunk at place, waiting until it is read; null past the end.
    Chunk* wait_for(std::size_t place) {
        Chunk* found = nullptr;
        state.wait_until([&] {
            if (place < chunks.size()) found = chunks[place].get();
            return found != nullptr || ended;
        });
        return found;
    }

    // The chunk at place if it is read already, else null. Under the lock.
    Chunk* if_read(std::size_t place) {
        Chunk* found = nullptr;
        state.locked([&] {
            if (place < chunks.size()) found = chunks[place].get();
        });
        return found;
    }

    // A streamed chunk given back: room for the reader to read another.
    void released(const Chunk& chunk) {
        const bool streamed = !chunk.from_file() && chunk.paths.empty();
        if (streamed) held_streamed.fetch_sub(1, std::memory_order_relaxed);
        state.wake_all();
    }

    // Chunks of streams read and not yet given back.
    std::size_t streamed_held() const noexcept { return held_streamed.load(std::memory_order_relaxed); }
    // From the thread that appends, or once no worker runs.
    std::size_t byte_count() const noexcept { return bytes; }
    std::size_t size() const noexcept { return chunks.size(); }
    Chunk& at(std::size_t place) const noexcept { return *chunks[place]; }
    ChunkSpares& spares() noexcept { return room; }

    // About as many lines as the chunks hold, from a sample's lengths.
    std::size_t estimated_lines() const {
        std::size_t paths = 0;
        for (const auto& chunk : chunks) paths += chunk->paths.size();
        if (paths > 0) return paths;
        const Sample some = sample(1024);
        if (some.lines.empty()) return 0;
        std::size_t sampled = 0;
        for (const std::string_view line : some.lines) sampled += line.size() + 1;
        return bytes / std::max<std::size_t>(sampled / some.lines.size(), 1);
    }

    // Whether every chunk fits the routing's 32-bit offsets.
    bool fits() const {
        return std::ranges::all_of(chunks, [](const auto& chunk) { return chunk->fits(); });
    }

    // Lines at evenly spread places of what is read so far, each the first
    // that starts at or after its place. Before any worker runs.
    Sample sample(std::size_t most) const {
        Sample made;
        std::vector<std::string_view>& taken = made.lines;
        std::size_t lines = 0;
        for (const auto& chunk : chunks) lines += chunk->paths.size();
        if (lines > 0) {
            const std::size_t step = std::max<std::size_t>(lines / std::max<std::size_t>(most, 1), 1);
            std::size_t passed = 0;
            for (const auto& chunk : chunks) {
                for (std::size_t at = (passed + step - 1) / step * step - passed; at < chunk->paths.size(); at += step) {
                    taken.push_back(chunk->paths[at]);
                }
                passed += chunk->paths.size();
            }
            return made;
        }
        if (bytes == 0 || most == 0) return made;
        // Runs of lines at spots spread over the bytes rather than a line
        // at each of many places: a file's range not read yet is read at
        // its spots alone.
        // Where the last spot's lines ended, in the chunk's bytes: spots
        // closer than their lines reach would take lines twice.
        std::size_t taken_to = 0;
        // Lines copied out of spots read, by place in taken and in read: their
        // views are made once read stops growing.
        struct Copied {
            std::size_t line;
            std::size_t at;
        };
        std::vector<Copied> copied;
        // Only lines that start before limit are the chunk's own.
        auto take_lines = [&](std::string_view window, bool starts_line, char separator,
                              std::size_t limit = std::string_view::npos, bool copy = false) {
            std::size_t at = 0;
            if (!starts_line) {
                at = window.find(separator);
                if (at == std::string_view::npos) return window.size();
                ++at;
            }
            for (std::size_t count = 0; count < lines_per_spot && at < window.size() && at < limit; ++count) {
                const std::size_t end = window.find(separator, at);
                if (end == std::string_view::npos) return at;
                if (copy) {
                    copied.push_back({taken.size(), made.read.size()});
                    made.read.append(window.substr(at, end - at));
                }
                taken.push_back(window.substr(at, end - at));
                at = end + 1;
            }
            return at;
        };
        const std::size_t spots = std::max<std::size_t>(std::min<std::size_t>(most / lines_per_spot, 4096), 1);
        const std::size_t step = std::max<std::size_t>(bytes / spots, 1);
        std::size_t passed = 0;
        // One spot at a time is read; only the lines taken from it are kept,
        // in room asked for once: grown as it goes, the copies and fresh
        // pages of each step cost as much as the reads.
        std::string window;
        made.read.reserve(spots * spot_bytes);
        taken.reserve(spots * lines_per_spot);
        for (const auto& chunk : chunks) {
            const bool unread = chunk->from_file() && !chunk->loaded;
            const std::size_t size = unread ? static_cast<std::size_t>(chunk->end - chunk->start) : chunk->bytes.size();
            taken_to = 0;
            for (std::size_t place = (passed + step - 1) / step * step - passed; place < size; place += step) {
                if (place < taken_to) continue;
                if (unread) {
                    const std::uint64_t spot = chunk->start + place;
                    const std::uint64_t from = spot > chunk->first ? spot - 1 : spot;
                    window.resize(spot_bytes);
                    window.resize(read_at(chunk->fd, window.data(), window.size(), from, chunk->input));
                    taken_to = static_cast<std::size_t>(from - chunk->start) +
                               take_lines(window, from == spot, chunk->separator,
                                          static_cast<std::size_t>(chunk->end - from), true);
                } else {
                    const std::size_t from = place > 0 ? place - 1 : 0;
                    taken_to = from + take_lines(chunk->bytes.substr(from), place == 0, chunk->separator);
                }
            }
            passed += size;
        }
        for (const Copied& line : copied) {
            taken[line.line] = std::string_view(made.read).substr(line.at, taken[line.line].size());
        }
        return made;
    }

    static constexpr std::size_t lines_per_spot = 32;

private:
    JobState& state;
    std::size_t builders;
    std::deque<std::unique_ptr<Chunk>> chunks;
    std::size_t bytes = 0;
    std::atomic<std::size_t> held_streamed{0};
    bool ended = false;
    ChunkSpares room;
    static constexpr std::size_t spot_bytes = 4096;
};

// Whether a read of the descriptor would wait now: nothing to read yet and
// no end of it either.
inline bool would_wait(int fd) noexcept {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 0;
}

// Reads the inputs into the queue in order, one step at a time: a whole
// regular file cut into ranges, or one read of a stream. The calling thread drives
// it, first for the window the plan is made from, then between waits
// while the builders work.
class InputFeeder {
public:
    // A regular file is cut into ranges of chunk_size bytes, or smaller
    // ones where that gives fewer than fewest_ranges: the builders hold a
    // bounded number of ranges at once, which on a file of a few dozen
    // megabytes was as much as half of it.
    InputFeeder(const std::vector<int>& inputs, char separator, std::size_t chunk_size, ChunkQueue& queue,
                std::size_t fewest_ranges = 1) noexcept
        : inputs(inputs),
          separator(separator),
          chunk_size(std::max<std::size_t>(chunk_size, 1)),
          fewest_ranges(std::max<std::size_t>(fewest_ranges, 1)),
          queue(queue) {}

    bool done() const noexcept { return next_input >= inputs.size(); }
    std::size_t input() const noexcept { return next_input; }
    // The start of a line the last read of the current stream cut.
    const std::string& pending_bytes() const noexcept { return pending; }

    // Whether the next step would wait for a stream.
    bool would_wait_now() const noexcept {
        return !done() && !mapped_next() && would_wait(inputs[next_input]);
    }

    // One step: cuts a file into ranges, or reads a stream once; at a stream's end,
    // its last line, and on to the next input.
    template <typename Pause>
    void step(Pause& pause) {
        if (done()) return;
        const int fd = inputs[next_input];
        if (!stream_started && map_whole(fd)) {
            ++next_input;
            return;
        }
        stream_started = true;
        const std::size_t old = pending.size();
        const std::size_t want = std::min(chunk_size, most_read);
        pending.resize(old + want);
        const ssize_t got = ::read(fd, pending.data() + old, want);
        if (got < 0) {
            pending.resize(old);
            if (errno != EINTR) throw ReadFailure{next_input, errno};
            pause.check();
            return;
        }
        pending.resize(old + static_cast<std::size_t>(got));
        if (got == 0) {
            if (!pending.empty()) add_owned(std::move(pending));
            pending = {};
            stream_started = false;
            ++next_input;
            return;
        }
        const void* last = memrchr(pending.data() + old, separator, static_cast<std::size_t>(got));
        if (last == nullptr) return;
        const auto cut = static_cast<std::size_t>(static_cast<const char*>(last) - pending.data()) + 1;
        if (pending.capacity() > 2 * cut) {
            // A short read (a pipe gives at most its buffer's worth): the
            // chunk takes its lines in room of their size, and the reading
            // buffer, zeroed to a whole read, stays for the next read. Handed
            // to the chunk, it would be held at many times what the chunk
            // counts, by every chunk of the window.
            add_owned(std::string(pending.data(), cut));
            pending.erase(0, cut);
            return;
        }
        std::string rest = queue.spares().bytes.take();
        rest.assign(pending, cut);
        pending.resize(cut);
        add_owned(std::move(pending));
        pending = std::move(rest);
    }

private:
    // A stream is read in smaller chunks than a file is cut into: each is
    // held until every builder has passed it, and a stream's reader must
    // not run far ahead.
    static constexpr std::size_t most_read = std::size_t{1} << 20;

    bool mapped_next() const noexcept {
        if (stream_started) return false;
        struct stat status {};
        return ::fstat(inputs[next_input], &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    }

    // A regular file of known size from its descriptor's offset, cut into
    // ranges each read by the builder that routes it; the descriptor left
    // at its end, as a read would leave it. Anything else is read as a
    // stream.
    bool map_whole(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return false;
        const off_t offset = ::lseek(fd, 0, SEEK_CUR);
        if (offset < 0) return false;
        const auto size = static_cast<std::uint64_t>(status.st_size);
        const auto first = static_cast<std::uint64_t>(offset);
        const std::uint64_t range = range_size(size > first ? size - first : 0);
        for (std::uint64_t start = first; start < size; start += range) {
            auto chunk = make_chunk();
            chunk->fd = fd;
            chunk->first = first;
            chunk->start = start;
            chunk->end = std::min<std::uint64_t>(start + range, size);
            chunk->file_end = size;
            queue.append(std::move(chunk));
        }
        ::lseek(fd, 0, SEEK_END);
        return true;
    }

    // Smaller ranges cost a little more routing each; below this they
    // would cost more than the room they save.
    static constexpr std::uint64_t smallest_range = std::uint64_t{64} << 10;

    std::uint64_t range_size(std::uint64_t bytes) const noexcept {
        return std::min<std::uint64_t>(chunk_size, std::max(bytes / fewest_ranges, smallest_range));
    }

    void add_owned(std::string&& bytes) {
        auto chunk = make_chunk();
        chunk->owned = std::move(bytes);
        chunk->bytes = chunk->owned;
        queue.append(std::move(chunk));
    }

    std::unique_ptr<Chunk> make_chunk() const {
        auto chunk = std::make_unique<Chunk>();
        chunk->input = next_input;
        chunk->separator = separator;
        return chunk;
    }

private:
    const std::vector<int>& inputs;
    char separator;
    std::size_t chunk_size;
    std::size_t fewest_ranges;
    ChunkQueue& queue;
    std::size_t next_input = 0;
    bool stream_started = false;
    std::string pending;
};

}  // namespace pathtrie_native
