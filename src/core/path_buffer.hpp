// The path a walk is at, and whether a path's bytes are all ASCII: shared by
// the eager listing and the lazy iterator. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// Whether every byte is ASCII (high bit clear), eight bytes at a time.
inline bool is_ascii(std::string_view bytes) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080U;
    std::uint64_t seen = 0;
    std::size_t at = 0;
    for (; at + sizeof seen <= bytes.size(); at += sizeof seen) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        seen |= word;
    }
    // The rest as reads of a fixed size, which may overlap what was seen:
    // most names are shorter than a word, and a loop over their bytes cost
    // more than the rest of the check.
    const std::size_t size = bytes.size();
    if (size >= sizeof seen) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + size - sizeof word, sizeof word);
        seen |= word;
    } else if (size >= sizeof(std::uint32_t)) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, bytes.data(), sizeof first);
        std::memcpy(&last, bytes.data() + size - sizeof last, sizeof last);
        seen |= first | last;
    } else {
        for (; at < size; ++at) seen |= static_cast<unsigned char>(bytes[at]);
    }
    return (seen & high_bits) == 0;
}

// The path a walk is at, grown and cut back one component at a time. Its
// bytes live in a buffer that only grows, kept at its full size, so that
// joining a name is one copy: the string library's append is a call of its
// own for every name.
class PathBuffer {
public:
    PathBuffer() = default;
    PathBuffer(const PathBuffer&) = default;
    PathBuffer& operator=(const PathBuffer&) = default;
    // The source is left an empty path with no room: only make_room and
    // join may follow.
    PathBuffer(PathBuffer&& other) noexcept
        : bytes(std::move(other.bytes)), length(std::exchange(other.length, 0)) {}
    PathBuffer& operator=(PathBuffer&& other) noexcept {
        bytes = std::move(other.bytes);
        length = std::exchange(other.length, 0);
        return *this;
    }

    std::string_view view() const noexcept { return {bytes.data(), length}; }
    std::size_t size() const noexcept { return length; }

    // Room for extra more bytes. Should that fail, nothing has changed.
    void make_room(std::size_t extra) {
        if (bytes.size() - length < extra) bytes.resize(std::max(2 * bytes.size(), length + extra));
    }

    // A "/" joins the path and name unless the path is empty (a child of
    // the root) or already ends in "/" (below the root's "/" entry).
    void join(std::string_view name) {
        make_room(1 + name.size());
        if (length > 0 && bytes[length - 1] != '/') bytes[length++] = '/';
        std::memcpy(bytes.data() + length, name.data(), name.size());
        length += name.size();
    }

    // Keeps the first shorter bytes (shorter <= size()): a path's prefix is
    // already in place, so only the length moves.
    void cut(std::size_t shorter) noexcept { length = shorter; }

    // Gets back bytes that followed its current ones in a path it held
    // before, which cannot fail: the room never shrinks.
    void put_back(std::string_view following) noexcept {
        std::memcpy(bytes.data() + length, following.data(), following.size());
        length += following.size();
    }

    // Becomes earlier, which cannot fail: earlier is a path this buffer has
    // held (or one that fits its first room), and the room never shrinks.
    void restore(std::string_view earlier) noexcept {
        std::memcpy(bytes.data(), earlier.data(), earlier.size());
        length = earlier.size();
    }

private:
    std::string bytes = std::string(initial_size, '\0');
    std::size_t length = 0;
    static constexpr std::size_t initial_size = 256;
};

}  // namespace quorvane
