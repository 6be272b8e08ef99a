// The listing's bytes gathered in one reused buffer and handed to a sink
// (a descriptor, or a string) each time it fills. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include <sys/uio.h>
#include <unistd.h>

namespace pathtrie_native {

// A write that failed, and why.
struct WriteFailure {
    int error;
};

// Writes to a descriptor the caller opened: the whole of each block, in as
// many writes as it takes. The pause's before_write runs before each
// block, check whenever a signal cut a write short (with EINTR or a short
// count), and the pause itself after the block.
template <typename Pause>
class DescriptorSink {
public:
    DescriptorSink(int fd, Pause& pause) noexcept : fd(fd), pause(pause) {}

    void write(std::string_view bytes) {
        pause.before_write();
        while (!bytes.empty()) {
            const ssize_t put = ::write(fd, bytes.data(), bytes.size());
            if (put < 0) {
                if (errno != EINTR) throw WriteFailure{errno};
                pause.check();
                continue;
            }
            written += static_cast<std::uint64_t>(put);
            bytes.remove_prefix(static_cast<std::size_t>(put));
            // A signal that came once some bytes were in gives a short write,
            // not EINTR: unseen, the next write could wait for ever on a
            // reader that does not read.
            if (!bytes.empty()) pause.check();
        }
        pause();
    }

    // Blocks one after another, in as few writes as it takes: the threaded
    // listing's rendered batches, each its own buffer, which a copy into
    // one would cost the one thread that writes as much as the write.
    void write(std::span<const std::string_view> blocks) {
        pause.before_write();
        std::array<iovec, most_vectors> vectors{};
        std::size_t first = 0;
        std::size_t done = 0;  // bytes of blocks[first] written
        while (first < blocks.size()) {
            int count = 0;
            for (std::size_t at = first; at < blocks.size() && count < static_cast<int>(vectors.size()); ++at) {
                const std::string_view block = at == first ? blocks[at].substr(done) : blocks[at];
                vectors[static_cast<std::size_t>(count++)] = {const_cast<char*>(block.data()), block.size()};
            }
            const ssize_t put = ::writev(fd, vectors.data(), count);
            if (put < 0) {
                if (errno != EINTR) throw WriteFailure{errno};
                pause.check();
                continue;
            }
            written += static_cast<std::uint64_t>(put);
            auto left = static_cast<std::size_t>(put);
            while (first < blocks.size() && left >= blocks[first].size() - done) {
                left -= blocks[first].size() - done;
                done = 0;
                ++first;
            }
            done += left;
            // As for write: a signal that cut it short is seen before the next.
            if (first < blocks.size()) pause.check();
        }
        pause();
    }

    // Whether any byte reached the descriptor: a failure after that leaves
    // the output incomplete.
    bool wrote_any() const noexcept { return written > 0; }

private:
    static constexpr std::size_t most_vectors = 64;

    int fd;
    Pause& pause;
    std::uint64_t written = 0;
};

// Gathers the whole output in a string, for a caller that wants it back as
// one object.
class StringSink {
public:
    void write(std::string_view bytes) { text.append(bytes); }
    std::string& result() noexcept { return text; }

private:
    std::string text;
};

// Lines gathered and passed on a buffer at a time: one write per buffer,
// whatever the number of lines, and no buffer for the whole output.
template <typename Sink>
class OutputBuffer {
public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 20;

    // capacity > 0; tests take small ones, to reach every road here.
    OutputBuffer(Sink& sink, char separator, std::size_t capacity = default_capacity)
        : sink(sink),
          separator(separator),
          capacity(capacity),
          bytes(std::make_unique_for_overwrite<char[]>(capacity)) {}
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // The line and its separator. A line longer than the buffer goes to
    // the sink by itself, after what was gathered before it.
    void line(std::string_view text) {
        if (capacity - used <= text.size()) {
            flush();
            if (capacity <= text.size()) {
                sink.write(text);
                sink.write({&separator, 1});
                ++lines;
                return;
            }
        }
        std::memcpy(bytes.get() + used, text.data(), text.size());
        used += text.size();
        bytes[used++] = separator;
        ++lines;
    }

    void flush() {
        if (used == 0) return;
        sink.write({bytes.get(), used});
        used = 0;
    }

    // Lines taken so far, passed on or not.
    std::uint64_t line_count() const noexcept { return lines; }

private:
    Sink& sink;
    char separator;
    std::size_t capacity;
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::uint64_t lines = 0;
};

}  // namespace pathtrie_native
