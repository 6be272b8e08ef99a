// The first round of the cluster mode on a block of lines: each line goes
// to a shard chosen by its key, its first few stored components, so that
// every node below that depth is held by one shard alone. Knows nothing of
// Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "depth_limit.hpp"

namespace pathtrie_native {

// Hands take every line of a block (a run of lines; a last one without
// separator counts).
template <typename Take>
void each_line_in(std::string_view block, char separator, Take&& take) {
    std::size_t at = 0;
    while (at < block.size()) {
        const void* found = std::memchr(block.data() + at, separator, block.size() - at);
        const std::size_t end =
            found == nullptr ? block.size() : static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
        take(block.substr(at, end - at));
        at = end + 1;
    }
}

// zlib's CRC-32 table, so that every process, and the Python side, agrees
// on a key's shard.
constexpr std::array<std::uint32_t, 256> make_crc32_table() noexcept {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? 0xEDB88320U ^ (crc >> 1) : crc >> 1;
        made[value] = crc;
    }
    return made;
}
inline constexpr std::array<std::uint32_t, 256> crc32_table = make_crc32_table();

inline std::uint32_t crc32_of(std::string_view bytes) noexcept {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char byte : bytes) {
        crc = crc32_table[(crc ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

// The line's first depth stored components as the listing prints them (an
// absolute path's "/" counts as one), into key; whether it has stored
// components past them, without which nothing of it lies below the key.
inline bool key_of(std::string_view line, std::size_t depth, std::string& key) {
    key.clear();
    std::size_t taken = 0;
    std::size_t at = 0;
    if (!line.empty() && line.front() == '/') {
        if (depth == 0) return true;
        key.push_back('/');
        taken = 1;
    }
    while (at <= line.size()) {
        std::size_t end = line.find('/', at);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view name = line.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (taken == depth) return true;
        if (!key.empty() && key.back() != '/') key.push_back('/');
        key.append(name);
        ++taken;
    }
    return false;
}

// What every path below the key starts with.
inline std::string below(std::string_view key) {
    std::string prefix(key);
    if (prefix != "/") prefix.push_back('/');
    return prefix;
}

struct KeyShards {
    std::vector<std::string> parts;   // each shard's lines, each ending in the separator
    std::vector<std::string> keys;    // keys with paths below them, in byte order
    std::vector<std::string> short_keys;  // keys of lines with nothing below them, in byte order
};

// The lines a cut takes, each cut to the limit's depth first (a "/" kept
// after one that had names below it, so that it still names a directory):
// a line just as the one before adds nothing to any trie, and is skipped,
// so that a listing of one path repeated is cut at the speed of reading it.
class LinesToCut {
public:
    explicit LinesToCut(const DepthLimit& limit) noexcept : limit(limit) {}

    // Whether line is taken; if so, line is what the cut sees, kept its cut.
    bool take(std::string_view& line, CutPath& kept) {
        if (have_line && line == last_line) return false;
        last_line = line;
        have_line = true;
        kept = limit.cut(line);
        if (kept.path.size() < line.size()) {
            shortened.assign(kept.path);
            if (kept.names_directory) shortened.push_back('/');
            line = shortened;
        }
        return true;
    }

private:
    const DepthLimit& limit;
    std::string_view last_line;
    bool have_line = false;
    std::string shortened;
};

// Cuts a block of lines (a last one without separator counts) among
// shards: by the key's CRC-32 when bounds is empty, else by the key's
// place among bounds in byte order (the paths below it, as below() gives
// them), so that the parts follow each other sorted. Lines keep their
// order within a part, less each line that repeats the one before it.
// Each line is then cut to the limit's depth; one that had names below the
// cut goes on ending in "/", which keeps it a directory. When directories
// are asked for, a short key of a line that names a directory is given
// among the keys with paths below them: both are directories.
inline KeyShards cut_by_key(std::string_view block, char separator, std::size_t depth, std::size_t shards,
                            const std::vector<std::string>& bounds, const DepthLimit& limit = DepthLimit({}),
                            bool directories = false) {
    const std::size_t count = bounds.empty() ? std::max<std::size_t>(shards, 1) : bounds.size() + 1;
    KeyShards cut;
    cut.parts.resize(count);
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> short_keys;
    std::string key;
    std::string last_key;
    std::size_t last_shard = 0;
    bool have_last = false;
    auto shard_of = [&](const std::string& of) -> std::size_t {
        if (bounds.empty()) return crc32_of(of) % count;
        return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), below(of)) - bounds.begin());
    };
    LinesToCut lines(limit);
    auto take = [&](std::string_view line) {
        CutPath kept{};
        if (!lines.take(line, kept)) return;
        if (!key_of(line, depth, key)) {
            if (key.empty()) return;
            if (directories && kept.names_directory) {
                keys.insert(key);
            } else {
                short_keys.insert(key);
            }
            return;
        }
        // A listing's lines mostly share their key with the line before.
        if (!have_last || key != last_key) {
            last_shard = shard_of(key);
            keys.insert(key);
            last_key = key;
            have_last = true;
        }
        std::string& part = cut.parts[last_shard];
        part.append(line);
        part.push_back(separator);
    };
    each_line_in(block, separator, take);
    cut.keys.assign(keys.begin(), keys.end());
    std::sort(cut.keys.begin(), cut.keys.end());
    cut.short_keys.assign(short_keys.begin(), short_keys.end());
    std::sort(cut.short_keys.begin(), cut.short_keys.end());
    return cut;
}

}  // namespace pathtrie_native
