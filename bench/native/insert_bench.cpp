// Native timing of the core alone, no Python: ns per path of insert into a
// fresh trie, and of a listing that makes no strings. Build and run with
//   dev/run bench/native/run [--rounds N] [--insert-only] [--again] [FILE ...]
// (files of newline-separated paths; bench/native/make_data.py writes them).
// Prints the best of several rounds per file, and the trie's arena bytes.
// Under cachegrind (--instr-at-start=no) only the inserts are counted, or
// only the listings with --count-listing. --again also times the same
// paths inserted once more into the full tree: every directory and name is
// then found and nothing made, which parts finding from making.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if __has_include(<valgrind/cachegrind.h>)
#include <valgrind/cachegrind.h>
#define COUNT_START() CACHEGRIND_START_INSTRUMENTATION
#define COUNT_STOP() CACHEGRIND_STOP_INSTRUMENTATION
#else
#define COUNT_START() static_cast<void>(0)
#define COUNT_STOP() static_cast<void>(0)
#endif

#include "listing_file.hpp"
#include "path_trie.hpp"

namespace {

using listing_file::lines_of;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Options {
    int rounds = 0;  // by the file's size when not given
    bool insert_only = false;
    bool count_listing = false;
    bool again = false;
    std::vector<const char*> files;
};

Options options_of(int argc, char** argv) {
    Options options;
    for (int arg = 1; arg < argc; ++arg) {
        const std::string_view given = argv[arg];
        if (given == "--rounds" && arg + 1 < argc) {
            options.rounds = std::atoi(argv[++arg]);
        } else if (given == "--insert-only") {
            options.insert_only = true;
        } else if (given == "--again") {
            options.again = true;
        } else if (given == "--count-listing") {
            options.count_listing = true;
        } else {
            options.files.push_back(argv[arg]);
        }
    }
    return options;
}

int rounds_for(const Options& options, std::size_t paths) {
    if (options.rounds > 0) return options.rounds;
    return paths > 2'000'000 ? 2 : paths > 100'000 ? 4 : 30;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = options_of(argc, argv);
    for (const char* file : options.files) {
        const std::string text = listing_file::read(file);
        const auto paths = lines_of(text);
        const int rounds = rounds_for(options, paths.size());
        double best_insert = std::numeric_limits<double>::infinity();
        double best_list = best_insert;
        double best_again = best_insert;
        std::size_t nodes = 0;
        std::size_t listed_bytes = 0;
        for (int round = 0; round < rounds; ++round) {
            quorvane::PathTrie trie;
            auto start = std::chrono::steady_clock::now();
            if (!options.count_listing) COUNT_START();
            for (const std::string_view path : paths) trie.insert(path);
            if (!options.count_listing) COUNT_STOP();
            best_insert = std::min(best_insert, seconds_since(start));
            nodes = trie.size();
            if (options.again) {
                start = std::chrono::steady_clock::now();
                for (const std::string_view path : paths) trie.insert(path);
                best_again = std::min(best_again, seconds_since(start));
            }
            if (options.insert_only) continue;
            listed_bytes = 0;
            start = std::chrono::steady_clock::now();
            if (options.count_listing) COUNT_START();
            trie.for_each_path([](std::string_view path, bool) { return path.size(); },
                               [&listed_bytes](std::size_t bytes) { listed_bytes += bytes; });
            if (options.count_listing) COUNT_STOP();
            best_list = std::min(best_list, seconds_since(start));
        }
        std::printf("%-28s %9zu paths %9zu nodes  insert %7.1f ns/path  list %6.1f ns/node\n",
                    file, paths.size(), nodes, best_insert * 1e9 / paths.size(),
                    options.insert_only ? 0.0 : best_list * 1e9 / nodes);
        if (options.again) std::printf("%-28s again %7.1f ns/path\n", file, best_again * 1e9 / paths.size());
    }
}
