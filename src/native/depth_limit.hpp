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

// The deepest prefixes a run keeps: all, or those of at most most names
// (the root's "/" alone has none, "/usr" and "usr" one). What is deeper is
// never stored, though it still makes the prefix above it a directory.
class DepthLimit {
public:
    explicit DepthLimit(std::optional<std::size_t> most) noexcept : most(most) {}

    CutPath cut(std::string_view path) const noexcept {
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
};

}  // namespace pathtrie_native
