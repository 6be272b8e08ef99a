// Native timing of the core alone, no Python: ns per path of insert into a
// fresh trie, and of a listing that makes no strings. Build and run with
//   dev/run bench/native/run [FILE ...]
// (files of newline-separated paths; bench/native/make_data.py writes them).
// Prints the best of several rounds per file, and the trie's arena bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "path_trie.hpp"

namespace {

std::string read_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string_view> lines_of(const std::string& text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
    return lines;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    for (int arg = 1; arg < argc; ++arg) {
        const std::string text = read_file(argv[arg]);
        const auto paths = lines_of(text);
        const int rounds = paths.size() > 2'000'000 ? 2 : paths.size() > 100'000 ? 4 : 30;
        double best_insert = std::numeric_limits<double>::infinity();
        double best_list = best_insert;
        std::size_t nodes = 0;
        std::size_t listed_bytes = 0;
        for (int round = 0; round < rounds; ++round) {
            quorvane::PathTrie trie;
            auto start = std::chrono::steady_clock::now();
            for (const std::string_view path : paths) trie.insert(path);
            best_insert = std::min(best_insert, seconds_since(start));
            nodes = trie.size();
            listed_bytes = 0;
            start = std::chrono::steady_clock::now();
            trie.for_each_path([](std::string_view path, bool) { return path.size(); },
                               [&listed_bytes](std::size_t bytes) { listed_bytes += bytes; });
            best_list = std::min(best_list, seconds_since(start));
        }
        std::printf("%-28s %9zu paths %9zu nodes  insert %7.1f ns/path  list %6.1f ns/node\n",
                    argv[arg], paths.size(), nodes, best_insert * 1e9 / paths.size(),
                    best_list * 1e9 / nodes);
    }
}
