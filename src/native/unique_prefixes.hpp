// The prefixes of a list of paths held in memory, in the order asked, with
// only the directories or only those to a depth if asked: the job of
// pathtrie.unique_paths. Each path is first spelled as the listing spells
// it, so that every prefix is a run of its first bytes and a line of the
// input order is a path's number and a length. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "path_trie_node.hpp"

namespace pathtrie_native {

// Whether the path is spelled as the listing spells its prefixes: names
// joined by single "/", no "." among them, an absolute path's "/" first,
// no "/" at the end but the root's own.
inline bool is_spelled(std::string_view path) noexcept {
    if (path == "/") return true;
    std::size_t at = !path.empty() && path.front() == '/' ? 1 : 0;
    while (true) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name = path.substr(at, end - at);
        if (name.empty() || name == ".") return false;
        if (end == path.size()) return true;
        at = end + 1;
    }
}

// The listing's spelling of path into spelled: what the trie stores for it,
// names joined by "/" under an absolute path's "/"; empty when it has no
// names.
inline void spell(std::string_view path, std::string& spelled) {
    spelled.clear();
    if (!path.empty() && path.front() == '/') spelled.push_back('/');
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (!spelled.empty() && spelled.back() != '/') spelled.push_back('/');
        spelled.append(name);
    }
}

// Which prefixes are printed: those with a path below them in the input
// (dirs; a path written with a "/" at its end names a directory), those of
// at most max_depth names (the root's "/" is none).
struct PrefixChoice {
    bool dirs = false;
    std::optional<std::size_t> max_depth;
};

// The spelled path's first max_depth names, with an absolute path's "/".
inline std::string_view to_depth(std::string_view spelled, std::optional<std::size_t> max_depth) noexcept {
    if (!max_depth) return spelled;
    std::size_t names = 0;
    std::size_t at = !spelled.empty() && spelled.front() == '/' ? 1 : 0;
    if (*max_depth == 0) return spelled.substr(0, at);
    while (at < spelled.size()) {
        const std::size_t end = std::min(spelled.find('/', at), spelled.size());
        if (++names == *max_depth) return spelled.substr(0, end);
        at = end + 1;
    }
    return spelled;
}

// The spelled path's directory: the path itself when it names one, else
// all but its last name ("/" for a name under the root, nothing for a
// single name).
inline std::string_view directory_of(std::string_view spelled, bool names_directory) noexcept {
    if (names_directory || spelled.empty()) return spelled;
    if (spelled == "/") return {};
    const std::size_t slash = spelled.rfind('/');
    if (slash == std::string_view::npos) return {};
    return spelled.substr(0, slash == 0 ? 1 : slash);
}

// The run of the spelled path whose prefixes are the ones printed.
inline std::string_view printed_part(std::string_view spelled, bool names_directory, const PrefixChoice& choice) {
    return to_depth(choice.dirs ? directory_of(spelled, names_directory) : spelled, choice.max_depth);
}

// One line of the input order: the first length bytes of the path at path.
struct PrefixLine {
    std::size_t path;
    std::size_t length;
};

// The length of each prefix of a spelled path, longest first, count of
// them (count <= its number of names, the root's "/" being one).
inline void last_prefixes(std::string_view spelled, std::size_t count, std::vector<std::size_t>& lengths) {
    lengths.clear();
    std::size_t end = spelled.size();
    while (lengths.size() < count) {
        lengths.push_back(end);
        if (end <= 1) break;
        const std::size_t slash = spelled.rfind('/', end - 1);
        if (slash == std::string_view::npos) break;
        end = slash == 0 ? 1 : slash;
    }
}

// Paths inserted between two pauses: a pause takes the interpreter's lock.
inline constexpr std::size_t paths_between_pauses = std::size_t{1} << 16;

// Each path's part (already cut: printed_part) into the trie, and a line
// for each prefix new to it, shortest first: a node a path makes is below
// every other node it makes, so the new prefixes of a path are its
// deepest ones, as many as the trie grew by. pause runs every so many
// paths, and whatever it throws ends the job.
template <typename Part, typename Pause>
std::vector<PrefixLine> input_order(quorvane::PathTrie& trie, std::size_t paths, Part&& part_of, Pause&& pause) {
    std::vector<PrefixLine> lines;
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at < paths; ++at) {
        if (at % paths_between_pauses == paths_between_pauses - 1) pause();
        const std::string_view part = part_of(at);
        const std::size_t before = trie.size();
        trie.insert(part);
        last_prefixes(part, trie.size() - before, lengths);
        for (auto length = lengths.rbegin(); length != lengths.rend(); ++length) lines.push_back({at, *length});
    }
    return lines;
}

// line(prefix) for every prefix of the order trie that the directory trie
// holds too, in the order trie's own order: what the listing of every
// path gives with the other prefixes left out. The directory trie holds
// a prefix's every prefix, so a prefix it lacks has nothing below it to
// print.
template <typename Line>
void list_directories(const quorvane::PathTrie& order, const quorvane::PathTrie& directories, Line&& line) {
    struct Frame {
        quorvane::ChildMap::const_iterator cursor;
        quorvane::ChildMap::const_iterator end;
        const quorvane::PathTrieNode* directory;
        std::size_t prefix_length;
    };
    const quorvane::PathTrieNode& root = order.root_node();
    if (!root.has_children() || !directories.root_node().has_children()) return;
    quorvane::PathBuffer prefix;
    std::vector<Frame> stack{{root.children().begin(), root.children().end(), &directories.root_node(), 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.cursor == frame.end) {
            stack.pop_back();
            continue;
        }
        const quorvane::ChildEntry& entry = *frame.cursor++;
        const std::string_view name = quorvane::child_name(entry);
        const quorvane::ChildMap& known = frame.directory->children();
        const auto found = known.find(name);
        if (found == known.end()) continue;
        prefix.cut(frame.prefix_length);
        prefix.join(name);
        line(prefix.view());
        const quorvane::PathTrieNode& child = quorvane::child_node(entry);
        const quorvane::PathTrieNode& directory = found->second;
        if (child.has_children() && directory.has_children()) {
            stack.push_back({child.children().begin(), child.children().end(), &directory, prefix.size()});
        }
    }
}

}  // namespace pathtrie_native
