// A path cut to the depth a run prints, and whether it names a directory.
// Knows nothing of Python.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pathtrie_native {

// A path as the trie is to store it, and whether it names a directory:
// it ends in "/", or it had names past the depth it was cut to.
struct CutPath {
    std::string_view path;
    bool names_directory;
    bool at_limit;  // its last name is as deep as the run goes: nothing is stored below it
};

// Whether a name is one the trie stores: empty ones and "." are dropped.
inline bool stored_name(std::string_view name) noexcept { return !name.empty() && name != "."; }

// Whether any stored name follows in path from offset from on.
inline bool names_follow(std::string_view path, std::size_t from) noexcept {
    while (from < path.size()) {
        std::size_t end = path.find('/', from);
        if (end == std::string_view::npos) end = path.size();
        if (stored_name(path.substr(from, end - from))) return true;
        from = end + 1;
    }
    return false;
}

// The directory a line is in, as a line that names it ("a/b/" for "a/b/c"),
// or the line itself where it names one already; nothing for a line of one
// name or none. Always a prefix of the line, so that whatever points into
// the input still does.
//
// Where only directories are printed and the order is not the trie's, a
// line and its directory print the same: every prefix that has something
// below the line is a prefix of its directory, or the directory itself,
// which the "/" names. So the files need never be stored: a listing of
// files keeps a trie of its directories alone, often a tenth of the nodes.
// The trie's own order could change with them, since a map's order
// depends on everything put in it.
inline std::string_view directory_of(std::string_view line) noexcept {
    if (!line.empty() && line.back() == '/') return line;
    std::size_t end = line.size();
    // A last name "." is none: "a/b/." is "a/b".
    while (end > 0 && (line[end - 1] == '/' || (line[end - 1] == '.' && (end == 1 || line[end - 2] == '/')))) --end;
    if (end == 0) return {};
    const std::size_t slash = line.rfind('/', end - 1);
    return slash == std::string_view::npos ? std::string_view() : line.substr(0, slash + 1);
}

// The deepest prefixes a run keeps: all, or those of at most most names
// (the root's "/" alone has none, "/usr" and "usr" one). What is deeper is
// never stored, though it still makes the prefix above it a directory.
// With lines_as_directories, each line is first its directory_of.
class DepthLimit {
public:
    explicit DepthLimit(std::optional<std::size_t> most, bool lines_as_directories = false) noexcept
        : most(most), lines_as_directories(lines_as_directories) {}

    CutPath cut(std::string_view path) const noexcept {
        if (lines_as_directories) path = directory_of(path);
        const bool slash = !path.empty() && path.back() == '/';
        if (!most) return {path, slash, false};
        std::size_t at = 0;
        if (*most == 0) {
            if (path.empty() || path.front() != '/') return {{}, false, false};
            return {path.substr(0, 1), slash || names_follow(path, 1), true};
        }
        std::size_t names = 0;
        while (at < path.size()) {
            std::size_t end = path.find('/', at);
            if (end == std::string_view::npos) end = path.size();
            if (stored_name(path.substr(at, end - at)) && ++names == *most) {
                return {path.substr(0, end), slash || names_follow(path, end), true};
            }
            at = end + 1;
        }
        return {path, slash, false};
    }

private:
    std::optional<std::size_t> most;
    bool lines_as_directories;
};

}  // namespace pathtrie_native
