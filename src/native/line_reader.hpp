// Reading paths from descriptors a fixed-size chunk at a time, split into
// lines where they are read. Knows nothing of Python.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <poll.h>
#include <unistd.h>

namespace pathtrie_native {

// A read that failed: which input (its place among those given) and why.
struct ReadFailure {
    std::size_t input;
    int error;
};

// One chunk buffer for every input of a run, so that reading faults in its
// pages once whatever the input's size: a buffer the size of the input
// costs a fault per page of it.
class LineReader {
public:
    // The waiting of a caller that has nothing to write meanwhile: no
    // descriptor is polled.
    struct NeverWaiting {
        void operator()() const noexcept {}
    };

    static constexpr std::size_t default_chunk_size = std::size_t{1} << 20;

    // chunk_size > 0; tests take small ones, to cut lines often.
    explicit LineReader(char separator, std::size_t chunk_size = default_chunk_size)
        : separator(separator),
          chunk_size(chunk_size),
          chunk(std::make_unique_for_overwrite<char[]>(chunk_size)) {}

    // Hands every line of the descriptor (the separator cut off) to line,
    // up to its end; a last line without a separator counts too. pause runs
    // after each chunk, so that the caller can look at signals and
    // progress, and its check whenever a signal cut a read short: whatever
    // either throws ends the read. A pipe, a FIFO or a file of procfs reads
    // the same way: nothing here asks for the input's size. Reading starts
    // at the descriptor's own offset and leaves it at the end.
    //
    // With waiting, a read that would wait for more input (a pipe whose
    // writer is slow, a terminal) calls it first: what the caller holds
    // for the output can go out then, so that `tail -f log | ...` shows
    // each line's results as the line arrives.
    template <typename Line, typename Pause, typename Waiting = NeverWaiting>
    void read_all(int fd, std::size_t input, Line& line, Pause& pause, Waiting&& waiting = {}) {
        while (true) {
            if constexpr (!std::is_same_v<std::remove_cvref_t<Waiting>, NeverWaiting>) {
                if (!readable_now(fd)) waiting();
            }
            const ssize_t got = ::read(fd, chunk.get(), chunk_size);
            if (got < 0) {
                if (errno != EINTR) throw ReadFailure{input, errno};
                pause.check();
                continue;
            }
            if (got == 0) break;
            feed({chunk.get(), static_cast<std::size_t>(got)}, line);
            pause();
        }
        finish(line);
    }

    // The bytes' whole lines straight from them; a line cut by their end
    // waits for the rest, from the next bytes fed or from finish.
    template <typename Line>
    void feed(std::string_view bytes, Line& line) {
        const char* at = bytes.data();
        const char* const end = at + bytes.size();
        if (!carry.empty()) {
            const char* cut = find_separator(at, end);
            if (cut == nullptr) {
                carry.append(at, end);
                return;
            }
            carry.append(at, cut);
            line(std::string_view(carry));
            carry.clear();
            at = cut + 1;
        }
        while (const char* cut = find_separator(at, end)) {
            line(std::string_view(at, static_cast<std::size_t>(cut - at)));
            at = cut + 1;
        }
        carry.assign(at, end);
    }

    // The input has ended: a last line without a separator counts.
    template <typename Line>
    void finish(Line& line) {
        if (!carry.empty()) line(std::string_view(carry));
        carry.clear();
    }

private:
    // Whether a read would return at once. An error of the poll itself
    // counts as readable: the read then tells what is wrong.
    static bool readable_now(int fd) noexcept {
        pollfd asked{fd, POLLIN, 0};
        return ::poll(&asked, 1, 0) != 0;
    }

    const char* find_separator(const char* from, const char* end) const noexcept {
        return static_cast<const char*>(std::memchr(from, separator, static_cast<std::size_t>(end - from)));
    }

    char separator;
    std::size_t chunk_size;
    std::unique_ptr<char[]> chunk;
    std::string carry;  // the start of a line the last chunk cut
};

}  // namespace pathtrie_native
