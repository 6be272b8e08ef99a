// The prefixes of a run of paths in the order the input first names them,
// each handed on as the insert that makes it (or, for directories, the one
// that puts something below it) happens, with no walk of the trie. Knows
// nothing of Python.
#pragma once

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
    // is spelt by the path's own bytes. Sixteen byte pairs at a time: a "/"
    // followed by "/" or "." is rare, and only then are the bytes looked at
    // one by one (".bashrc" is a name, "." is not).
    static bool plainly_spelled(std::string_view path) noexcept {
        const std::size_t size = path.size();
        if (size > 0 && path[0] == '.' && (size == 1 || path[1] == '/')) return false;
        std::size_t at = 0;
#if defined(__SSE2__)
        const __m128i slash = _mm_set1_epi8('/');
        const __m128i dot = _mm_set1_epi8('.');
        for (; at + 17 <= size; at += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + at));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + at + 1));
            const __m128i suspect = _mm_and_si128(
                _mm_cmpeq_epi8(here, slash), _mm_or_si128(_mm_cmpeq_epi8(next, slash), _mm_cmpeq_epi8(next, dot)));
            if (_mm_movemask_epi8(suspect) == 0) continue;
            for (std::size_t i = at; i < at + 16; ++i) {
                if (unplain_at(path, i)) return false;
            }
        }
#endif
        for (; at + 1 < size; ++at) {
            if (unplain_at(path, at)) return false;
        }
        return true;
    }

private:
    // Whether the "/" at i (if it is one) starts an empty or "." name.
    static bool unplain_at(std::string_view path, std::size_t i) noexcept {
        if (path[i] != '/' || i + 1 >= path.size()) return false;
        const char next = path[i + 1];
        return next == '/' || (next == '.' && (i + 2 == path.size() || path[i + 2] == '/'));
    }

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

    void take(CutPath cut) {
        spelling.start(cut.path);
        if (!directories) {
            trie.insert_reporting(cut.path, NewPrefixes{*this});
            return;
        }
        const quorvane::PathTrieNode& reached = trie.insert_reporting(cut.path, NewDirectories{*this});
        if (!cut.names_directory || &reached == &trie.root_node() || reached.has_children()) return;
        const std::string_view spelled = spelling(last_name_end(cut.path));
        if (named_leaves.emplace(spelled).second) line(spelled);
    }

private:
    struct NewPrefixes {
        FirstMentions& of;
        void created(std::size_t end) { of.line(of.spelling(end)); }
        void grew(std::size_t) const noexcept {}
    };

    struct NewDirectories {
        FirstMentions& of;
        void created(std::size_t) const noexcept {}
        void grew(std::size_t end) {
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
    // Directories named by a path ending in "/" (or cut off above its
    // names), printed, with nothing below them yet.
    SpeltSet named_leaves;
};

}  // namespace pathtrie_native
