// The prefixes of a run of paths in the order the input first names them,
// each handed on as the insert that makes it (or, for directories, the one
// that puts something below it) happens, with no walk of the trie. Knows
// nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "depth_limit.hpp"
#include "path_trie.hpp"

namespace pathtrie_native {

// How the listing spells the prefixes of one path, asked for by the
// length of the path that reaches each, never shorter than the one before:
// the path's own bytes up to there when it holds no empty or "." name, else
// its names joined again, built on as the lengths grow, so that a deep path
// costs its length once.
class PrefixSpelling {
public:
    void start(std::string_view path) noexcept {
        whole = path;
        checked = false;
        done = 0;
        joined.clear();
    }

    std::string_view operator()(std::size_t end) {
        if (!checked) {
            plain = plainly_spelled(whole);
            checked = true;
        }
        if (plain) return whole.substr(0, end);
        if (done == 0 && !whole.empty() && whole.front() == '/') {
            joined.push_back('/');
            done = 1;
        }
        while (done < end) {
            std::size_t cut = whole.find('/', done);
            if (cut == std::string_view::npos || cut > end) cut = end;
            const std::string_view name = whole.substr(done, cut - done);
            if (stored_name(name)) {
                if (!joined.empty() && joined.back() != '/') joined.push_back('/');
                joined.append(name);
            }
            done = cut == end ? end : cut + 1;
        }
        return joined;
    }

    // Whether no "//" and no "." name is anywhere in path: then every prefix
    // is spelt by the path's own bytes. Sixteen places at a time, the last
    // sixteen overlapping the ones before, so that no byte is looked at
    // alone: this runs for nearly every path of a run.
    static bool plainly_spelled(std::string_view path) noexcept {
        const std::size_t size = path.size();
        if (size == 0) return true;
        if (path[0] == '.' && (size == 1 || path[1] == '/')) return false;
        // A "/" just before the end starts an empty or "." name whatever follows.
        if (size >= 2 && path[size - 2] == '/' && (path[size - 1] == '/' || path[size - 1] == '.')) return false;
#if defined(__SSE2__)
        constexpr std::size_t window = 16 + 2;  // the places and the two bytes after the last
        if (size >= window) {
            const __m128i slash = _mm_set1_epi8('/');
            const __m128i dot = _mm_set1_epi8('.');
            auto at_offset = [&](std::size_t offset) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + offset));
            };
            for (std::size_t at = 0;; at += 16) {
                at = std::min(at, size - window);
                const __m128i here = _mm_cmpeq_epi8(at_offset(at), slash);
                const __m128i next = at_offset(at + 1);
                const __m128i after = _mm_cmpeq_epi8(at_offset(at + 2), slash);
                const __m128i empty_or_dot = _mm_or_si128(
                    _mm_cmpeq_epi8(next, slash), _mm_and_si128(_mm_cmpeq_epi8(next, dot), after));
                if (_mm_movemask_epi8(_mm_and_si128(here, empty_or_dot)) != 0) return false;
                if (at == size - window) return true;
            }
        }
#endif
        for (std::size_t at = 0; at + 2 < size; ++at) {
            if (path[at] != '/') continue;
            const char next = path[at + 1];
            if (next == '/' || (next == '.' && path[at + 2] == '/')) return false;
        }
        return true;
    }

private:
    std::string_view whole;
    bool checked = false;
    bool plain = true;
    std::size_t done = 0;  // bytes of whole already in joined
    std::string joined;
};

// The length of path that reaches its deepest stored name: trailing "/"
// and "." names left off; the root's "/" for an absolute path of no names.
inline std::size_t last_name_end(std::string_view path) noexcept {
    std::size_t end = path.size();
    while (end > 0) {
        if (path[end - 1] == '/') {
            --end;
        } else if (path[end - 1] == '.' && (end == 1 || path[end - 2] == '/')) {
            --end;
        } else {
            break;
        }
    }
    return end == 0 && !path.empty() && path.front() == '/' ? 1 : end;
}

// Spelt prefixes, looked up by a view of their bytes.
struct SpeltHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view spelt) const noexcept { return std::hash<std::string_view>{}(spelt); }
};
using SpeltSet = std::unordered_set<std::string, SpeltHash, std::equal_to<>>;

// Feeds paths to a trie and hands line each prefix it prints, in the
// input's order: every prefix the first time a path names it, shallowest
// first; or, for directories only, every prefix the first time something
// is stored below it, or a path that names it as a directory ends there.
// A directory named so with nothing below it yet is remembered, so that
// its first child does not print it again.
template <typename Line>
class FirstMentions {
public:
    FirstMentions(quorvane::PathTrie& trie, bool directories, Line& line)
        : trie(trie), directories(directories), line(line) {}

    // below: what of the path's prefixes another trie prints (on the
    // threaded road, the upper trie's, up to a cut point and with it);
    // the prefixes reaching no further than that many bytes are left to
    // it, but for the growth of the last of them, which is seen here.
    // By reference: a copy is built on the stack of bytes and read back
    // whole, which the processor cannot forward from its pending stores,
    // so that every line waited for the stores before it to reach memory.
    void take(const CutPath& cut, std::size_t below = 0) {
        from = below;
        spelling.start(cut.path);
        if (!directories) {
            trie.insert_reporting(cut.path, NewPrefixes{*this});
            return;
        }
        const quorvane::PathTrieNode& reached = trie.insert_reporting(cut.path, NewDirectories{*this});
        if (!cut.names_directory || &reached == &trie.root_node() || reached.has_children()) return;
        // A node at the depth limit never gets a child, so never grows:
        // whether it was printed is kept by the node, which is cheaper to
        // look up than its name (under a depth most paths end there).
        if (cut.at_limit) {
            if (printed_at_limit.insert(&reached).second) line(spelling(last_name_end(cut.path)));
            return;
        }
        // Looked up before a string is made: most such names were printed.
        const std::string_view spelled = spelling(last_name_end(cut.path));
        if (named_leaves.contains(spelled)) return;
        named_leaves.emplace(spelled);
        line(spelled);
    }

private:
    struct NewPrefixes {
        FirstMentions& of;
        void created(std::size_t end) {
            if (end > of.from) of.line(of.spelling(end));
        }
        void grew(std::size_t) const noexcept {}
    };

    struct NewDirectories {
        FirstMentions& of;
        void created(std::size_t) const noexcept {}
        void grew(std::size_t end) {
            if (end < of.from) return;
            const std::string_view spelled = of.spelling(end);
            if (!of.named_leaves.empty()) {
                const auto found = of.named_leaves.find(spelled);
                if (found != of.named_leaves.end()) {
                    of.named_leaves.erase(found);  // printed when it was named
                    return;
                }
            }
            of.line(spelled);
        }
    };

    quorvane::PathTrie& trie;
    bool directories;
    Line& line;
    PrefixSpelling spelling;
    std::size_t from = 0;
    // Directories named by a path ending in "/" (or cut off above its
    // names), printed, with nothing below them yet.
    SpeltSet named_leaves;
    // The same for the directories at the depth limit, by node: the trie's
    // nodes stay where they are while it lives.
    std::unordered_set<const quorvane::PathTrieNode*> printed_at_limit;
};

}  // namespace pathtrie_native
