// The threaded road's input: every input's bytes held in chunks that end
// where a line does, a regular file mapped (read by whichever thread
// routes its chunk) and a stream read in order, once. A stream whose read
// would wait before the first window is full is left to the one-thread
// road, with what was read handed over. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The inputs' bytes as chunks of whole lines; each chunk's lines are its
// own (a last one without a separator counts, as at the end of an input).
class ByteSource {
public:
    struct Chunk {
        std::string_view bytes;
        std::size_t input;
        std::unique_ptr<char[]> owned;  // a stream's bytes; a file's are its mapping's
        const Mapping* mapping = nullptr;
    };

    explicit ByteSource(char separator) noexcept : separator(separator) {}

    std::size_t chunk_count() const noexcept { return chunks.size(); }
    const std::vector<Chunk>& all_chunks() const noexcept { return chunks; }
    std::size_t byte_count() const noexcept { return bytes; }

    template <typename Each>
    void for_each_line(std::size_t chunk, Each&& each) const {
        const std::string_view text = chunks[chunk].bytes;
        std::size_t at = 0;
        while (at < text.size()) {
            const void* found = std::memchr(text.data() + at, separator, text.size() - at);
            const std::size_t end =
                found == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            each(text.substr(at, end - at), static_cast<std::uint32_t>(at));
            at = end + 1;
        }
    }

    std::string_view text(std::size_t chunk, const LineRef& line) const noexcept {
        return chunks[chunk].bytes.substr(line.offset, line.length);
    }

    // Called once per chunk, from any thread, once nothing reads it again.
    void release(std::size_t chunk) const noexcept {
        const Chunk& held = chunks[chunk];
        if (held.mapping != nullptr) held.mapping->drop(held.bytes.data(), held.bytes.data() + held.bytes.size());
    }

    // Lines at evenly spread places of the bytes, each the first that
    // starts at or after its place.
    std::vector<std::string_view> sample(std::size_t most) const {
        std::vector<std::string_view> taken;
        if (bytes == 0 || most == 0) return taken;
        const std::size_t step = std::max<std::size_t>(bytes / most, 1);
        std::size_t passed = 0;
        for (const Chunk& chunk : chunks) {
            const std::string_view text = chunk.bytes;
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

    // About as many lines as the bytes hold, from the sample's lengths.
    std::size_t estimated_lines() const {
        const std::vector<std::string_view> some = sample(1024);
        if (some.empty()) return 0;
        std::size_t sampled = 0;
        for (const std::string_view line : some) sampled += line.size() + 1;
        return bytes / std::max<std::size_t>(sampled / some.size(), 1);
    }

    void add_owned(std::unique_ptr<char[]> owned, std::size_t size, std::size_t input) {
        const std::string_view view(owned.get(), size);
        chunks.push_back({view, input, std::move(owned), nullptr});
        bytes += size;
    }

    // A file's mapped bytes from offset on, cut where lines end about
    // every chunk_size bytes.
    void add_mapped(std::unique_ptr<Mapping> mapping, std::size_t offset, std::size_t size, std::size_t input,
                    std::size_t chunk_size) {
        const Mapping& held = *mappings.emplace_back(std::move(mapping));
        std::string_view rest(held.bytes() + offset, size - offset);
        bytes += rest.size();
        while (!rest.empty()) {
            std::size_t cut = std::min(chunk_size, rest.size());
            if (cut < rest.size()) {
                const std::size_t end = rest.find(separator, cut - 1);
                cut = end == std::string_view::npos ? rest.size() : end + 1;
            }
            chunks.push_back({rest.substr(0, cut), input, nullptr, &held});
            rest.remove_prefix(cut);
        }
    }

    // Whether every chunk fits the routing's 32-bit offsets.
    bool fits() const noexcept {
        return std::ranges::all_of(chunks, [](const Chunk& chunk) { return chunk.bytes.size() < (std::size_t{1} << 31); });
    }

private:
    char separator;
    std::vector<std::unique_ptr<Mapping>> mappings;  // declared first: the chunks view them
    std::vector<Chunk> chunks;
    std::size_t bytes = 0;
};

// Whether a read of the descriptor would wait now: nothing to read yet and
// no end of it either.
inline bool would_wait(int fd) noexcept {
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, 0);
    return ready == 0;
}

// What gathering the inputs left: every input whole in the source, or the
// place of a stream whose read would have waited, with the start of a line
// it had read (the source holding its whole lines before it).
struct Gathered {
    bool whole = true;
    std::size_t waiting_input = 0;
    std::string carry;
};

// Reads every input into the source; window_bytes is how much a stream
// must give without waiting for the road to stay threaded.
template <typename Pause>
Gathered gather_inputs(const std::vector<int>& inputs, char separator, std::size_t chunk_size,
                       std::size_t window_bytes, ByteSource& source, Pause& pause) {
    Gathered gathered;
    for (std::size_t input = 0; input < inputs.size(); ++input) {
        const int fd = inputs[input];
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            const off_t offset = ::lseek(fd, 0, SEEK_CUR);
            const auto size = static_cast<std::size_t>(status.st_size);
            if (offset >= 0 && static_cast<std::size_t>(offset) < size) {
                void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (address != MAP_FAILED) {
                    ::madvise(address, size, MADV_SEQUENTIAL);
                    source.add_mapped(std::make_unique<Mapping>(address, size), static_cast<std::size_t>(offset), size,
                                      input, chunk_size);
                    ::lseek(fd, 0, SEEK_END);
                    continue;
                }
            } else if (offset >= 0) {
                continue;  // nothing past the descriptor's offset
            }
        }
        std::string carry;
        while (true) {
            if (source.byte_count() + carry.size() < window_bytes && would_wait(fd)) {
                gathered.whole = false;
                gathered.waiting_input = input;
                gathered.carry = std::move(carry);
                return gathered;
            }
            auto block = std::make_unique_for_overwrite<char[]>(carry.size() + chunk_size);
            std::memcpy(block.get(), carry.data(), carry.size());
            const ssize_t got = ::read(fd, block.get() + carry.size(), chunk_size);
            if (got < 0) {
                if (errno != EINTR) throw ReadFailure{input, errno};
                pause.check();
                continue;
            }
            if (got == 0) break;
            const std::size_t filled = carry.size() + static_cast<std::size_t>(got);
            const std::string_view text(block.get(), filled);
            const std::size_t last = text.rfind(separator);
            if (last == std::string_view::npos) {
                carry.assign(text);
            } else {
                carry.assign(text.substr(last + 1));
                source.add_owned(std::move(block), last + 1, input);
            }
            pause();
        }
        if (!carry.empty()) {
            auto block = std::make_unique_for_overwrite<char[]>(carry.size());
            std::memcpy(block.get(), carry.data(), carry.size());
            source.add_owned(std::move(block), carry.size(), input);
        }
    }
    return gathered;
}

}  // namespace pathtrie_native
