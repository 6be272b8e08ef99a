// The threaded road's input as a queue of chunks of whole lines, which the
// calling thread fills in order (a regular file mapped at once, a stream
// read a chunk at a time, never more held than a bounded number of chunks
// ahead of the build), and each chunk given back once every builder has
// passed it. A chunk's lines are its own: a last one without a separator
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "line_reader.hpp"
#include "line_routing.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// A file's bytes mapped read-only, unmapped with it.
class Mapping {
public:
    Mapping(void* address, std::size_t size) noexcept : address(address), size(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address, size); }

    const char* bytes() const noexcept { return static_cast<const char*>(address); }

    // Gives the whole pages inside the range back: a chunk built is not
    // read again, and its pages would stay in the process's memory.
    void drop(const char* from, const char* to) const noexcept {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) / page * page;
        if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }

private:
    void* address;
    std::size_t size;
};

// One chunk: bytes split at the separator, or a run of a caller's paths;
// its routing, done once by whichever builder gets to it first; and how
// many builders have yet to pass it.
struct Chunk {
    std::size_t input = 0;
    std::string_view bytes;
    std::string owned;  // a stream's bytes; a file's are its mapping's
    const Mapping* mapping = nullptr;
    std::span<const std::string_view> paths;  // when the chunk is a caller's paths
    char separator = '\n';

    std::atomic<bool> claimed{false};  // a builder is routing it
    std::atomic<bool> routed{false};
    RoutedChunk routes;
    std::atomic<std::size_t> passes_left{0};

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

    // Nothing reads the chunk again.
    void release() noexcept {
        routes.release();
        if (mapping != nullptr) mapping->drop(bytes.data(), bytes.data() + bytes.size());
        owned = {};
        bytes = {};
    }

    // Whether its offsets and lengths fit the routing's 32 bits.
    bool fits() const noexcept {
        if (paths.empty()) return bytes.size() < (std::size_t{1} << 31);
        return paths.size() < (std::size_t{1} << 31) &&
               std::ranges::all_of(paths, [](std::string_view path) { return path.size() < (std::size_t{1} << 31); });
    }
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
        bytes += chunk->bytes.size();
        if (chunk->mapping == nullptr && chunk->paths.empty()) held_streamed.fetch_add(1, std::memory_order_relaxed);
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
        const bool streamed = chunk.mapping == nullptr && chunk.paths.empty();
        if (!streamed) return;
        held_streamed.fetch_sub(1, std::memory_order_relaxed);
        state.wake_all();
    }

    // Chunks of streams read and not yet given back.
    std::size_t streamed_held() const noexcept { return held_streamed.load(std::memory_order_relaxed); }
    // From the thread that appends, or once no worker runs.
    std::size_t byte_count() const noexcept { return bytes; }
    std::size_t size() const noexcept { return chunks.size(); }
    const Chunk& at(std::size_t place) const noexcept { return *chunks[place]; }

    // About as many lines as the chunks hold, from a sample's lengths.
    std::size_t estimated_lines() const {
        std::size_t paths = 0;
        for (const auto& chunk : chunks) paths += chunk->paths.size();
        if (paths > 0) return paths;
        const std::vector<std::string_view> some = sample(1024);
        if (some.empty()) return 0;
        std::size_t sampled = 0;
        for (const std::string_view line : some) sampled += line.size() + 1;
        return bytes / std::max<std::size_t>(sampled / some.size(), 1);
    }

    // Whether every chunk fits the routing's 32-bit offsets.
    bool fits() const {
        return std::ranges::all_of(chunks, [](const auto& chunk) { return chunk->fits(); });
    }

    // Lines at evenly spread places of what is read so far, each the first
    // that starts at or after its place. Before any worker runs.
    std::vector<std::string_view> sample(std::size_t most) const {
        std::vector<std::string_view> taken;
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
            return taken;
        }
        if (bytes == 0 || most == 0) return taken;
        const std::size_t step = std::max<std::size_t>(bytes / most, 1);
        std::size_t passed = 0;
        for (const auto& chunk : chunks) {
            const std::string_view text = chunk->bytes;
            const char separator = chunk->separator;
            std::size_t place = (passed + step - 1) / step * step - passed;
            while (place < text.size()) {
                std::size_t start = place;
                if (start > 0 && text[start - 1] != separator) {
                    start = text.find(separator, start);
                    if (start == std::string_view::npos) break;
                    ++start;
                }
                if (start >= text.size()) break;
                const std::size_t end = std::min(text.find(separator, start), text.size());
                taken.push_back(text.substr(start, end - start));
                place = std::max(place + step, end + 1);
            }
            passed += text.size();
        }
        return taken;
    }

private:
    JobState& state;
    std::size_t builders;
    std::deque<std::unique_ptr<Chunk>> chunks;
    std::size_t bytes = 0;
    std::atomic<std::size_t> held_streamed{0};
    bool ended = false;
};

// Whether a read of the descriptor would wait now: nothing to read yet and
// no end of it either.
inline bool would_wait(int fd) noexcept {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 0;
}

// Reads the inputs into the queue in order, one step at a time: a whole
// regular file mapped, or one read of a stream. The calling thread drives
// it, first for the window the plan is made from, then between waits
// while the builders work.
class InputFeeder {
public:
    InputFeeder(const std::vector<int>& inputs, char separator, std::size_t chunk_size, ChunkQueue& queue) noexcept
        : inputs(inputs), separator(separator), chunk_size(std::max<std::size_t>(chunk_size, 1)), queue(queue) {}

    bool done() const noexcept { return next_input >= inputs.size(); }
    std::size_t input() const noexcept { return next_input; }
    // The start of a line the last read of the current stream cut.
    const std::string& pending_bytes() const noexcept { return pending; }

    // Whether the next step would wait for a stream.
    bool would_wait_now() const noexcept {
        return !done() && !mapped_next() && would_wait(inputs[next_input]);
    }

    // One step: maps a file, or reads a stream once; at a stream's end,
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
        std::string rest(pending, cut);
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

    // A regular file of known size from its descriptor's offset, mapped in
    // chunks cut where lines end; the descriptor left at its end, as a
    // read would leave it. Anything else is read as a stream.
    bool map_whole(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return false;
        const off_t offset = ::lseek(fd, 0, SEEK_CUR);
        if (offset < 0) return false;
        const auto size = static_cast<std::size_t>(status.st_size);
        if (static_cast<std::size_t>(offset) >= size) return true;  // nothing past the offset
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) return false;
        ::madvise(address, size, MADV_SEQUENTIAL);
        const Mapping& held = *mappings.emplace_back(std::make_unique<Mapping>(address, size));
        std::string_view rest(held.bytes() + offset, size - static_cast<std::size_t>(offset));
        while (!rest.empty()) {
            std::size_t cut = std::min(chunk_size, rest.size());
            if (cut < rest.size()) {
                const std::size_t end = rest.find(separator, cut - 1);
                cut = end == std::string_view::npos ? rest.size() : end + 1;
            }
            auto chunk = make_chunk();
            chunk->bytes = rest.substr(0, cut);
            chunk->mapping = &held;
            queue.append(std::move(chunk));
            rest.remove_prefix(cut);
        }
        ::lseek(fd, 0, SEEK_END);
        return true;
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
    ChunkQueue& queue;
    std::vector<std::unique_ptr<Mapping>> mappings;  // outlive the queue's use of them: see the road
    std::size_t next_input = 0;
    bool stream_started = false;
    std::string pending;
};

}  // namespace pathtrie_native
