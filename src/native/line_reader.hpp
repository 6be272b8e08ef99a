// Reading paths from descriptors a fixed-size chunk at a time, split into
// lines where they are read. Knows nothing of Python.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pathtrie_native {

// A read that failed: which input (its place among those given) and why.
struct ReadFailure {
    std::size_t input;
    int error;
};

// An input as the caller gives it: a descriptor it opened, or the path of
// a file to open when its turn comes, so that a run over more files than
// the process may hold open takes one descriptor for them at a time.
using Input = std::variant<int, std::string>;

// A descriptor opened here, closed when its reading is over.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd) noexcept : fd(fd) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() { ::close(fd); }

    int get() const noexcept { return fd; }

private:
    int fd;
};

// How many of the inputs are paths, to be opened.
inline std::size_t paths_among(const std::vector<Input>& inputs) noexcept {
    std::size_t paths = 0;
    for (const Input& input : inputs) paths += std::holds_alternative<std::string>(input) ? 1 : 0;
    return paths;
}

// Whether a path comes after a stream that can keep the run waiting (a
// pipe, a terminal): a reader that opens every input from the start would
// open that file long before its turn, and so read it even when it is gone
// or replaced by then.
inline bool path_after_a_stream(const std::vector<Input>& inputs) noexcept {
    bool stream_before = false;
    for (const Input& input : inputs) {
        if (const int* const fd = std::get_if<int>(&input)) {
            struct stat info {};
            stream_before = stream_before || ::fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode);
        } else if (stream_before) {
            return true;
        }
    }
    return false;
}

// Every input as a descriptor, the paths among them opened now and closed
// with this: for a reader that goes back and forth among its inputs. A
// failure to open one is that input's, as a failed read would be; opening
// a FIFO waits for its writer, so a signal's check runs there too.
class OpenedInputs {
public:
    template <typename Pause>
    OpenedInputs(const std::vector<Input>& inputs, Pause& pause) {
        fds.reserve(inputs.size());
        for (std::size_t input = 0; input < inputs.size(); ++input) {
            if (const int* fd = std::get_if<int>(&inputs[input])) {
                fds.push_back(*fd);
                continue;
            }
            int fd = -1;
            while ((fd = ::open(std::get<std::string>(inputs[input]).c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
                if (errno != EINTR) throw ReadFailure{input, errno};
                pause.check();
            }
            owned.emplace_back(fd);
            fds.push_back(fd);
        }
    }

    const std::vector<int>& descriptors() const noexcept { return fds; }

    // The same inputs, each now a descriptor, as a one-thread run takes them.
    std::vector<Input> as_given() const { return std::vector<Input>(fds.begin(), fds.end()); }

private:
    std::deque<OwnedDescriptor> owned;  // a deque: a descriptor's owner never moves
    std::vector<int> fds;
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

    // The same for an input as given: a path is opened now, a failure to
    // open it being the input's as a failed read would be, and closed once
    // it is read. Opening a FIFO waits for its writer, so a signal's
    // check runs there too.
    template <typename Line, typename Pause, typename Waiting = NeverWaiting>
    void read_all(const Input& given, std::size_t input, Line& line, Pause& pause, Waiting&& waiting = {}) {
        if (const int* fd = std::get_if<int>(&given)) {
            read_all(*fd, input, line, pause, waiting);
            return;
        }
        const std::string& path = std::get<std::string>(given);
        int fd = -1;
        while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) throw ReadFailure{input, errno};
            pause.check();
        }
        const OwnedDescriptor opened(fd);
        read_all(opened.get(), input, line, pause, waiting);
    }

    // The bytes' whole lines straight from them; a line cut by their end
    // waits for the rest, from the next bytes fed or from finish.
    template <typename Line>
    void feed(std::string_view bytes, Line& line) {
        // An empty view may have no data at all, which memchr must not see.
        if (bytes.empty()) return;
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
