// Where a path's insert goes, step by step, driven through the trie's public
// interface alone, so that it builds against any version of the core (its
// include directory is the only thing the build is given). bench/steps.py
// builds it, runs it natively and under cachegrind, and writes the table.
//
//   steps time FILE ROUNDS        native ns per phase, best of ROUNDS
//   steps slow FILE OUT           which inserts of the phases "full" and
//                                 "leaf" took over slow_insert, into OUT
//   steps count FILE PHASE [SLOW] one phase between cachegrind's start and
//                                 stop requests (valgrind --instr-at-start=no)
//   steps walls                   this machine's dependent and overlapped
//                                 miss, and the standard map's own bytes
//
// FILE holds newline-separated paths. The phases, each on its own trie:
//   directories  every directory of the paths, in the order they first come,
//                and one placeholder child under each that has no directory
//                below it, so that every directory holds its map: the tree
//                the phase "leaf" starts from
//   leaf         the paths into that tree: finding the directory, adding the leaf
//   full         the paths into an empty trie: every step
//   lookup       the paths again into the full tree: finding the directory
//                and the leaf, adding nothing
//   find         each path's directory followed by "/." into the full tree:
//                the directory found, no name looked up (the core drops ".")
//   list         the listing walk of the full tree, no strings made
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/mman.h>
#include <valgrind/cachegrind.h>

#include "../native/listing_file.hpp"
#include "path_trie.hpp"

namespace {

using listing_file::lines_of;

using quorvane::PathTrie;
using Clock = std::chrono::steady_clock;

// An insert this slow did more than its own path's misses: a table grew.
constexpr std::chrono::nanoseconds slow_insert{20'000};

// The directory a path's last name sits in: "/" for "/name", empty for a
// bare name.
std::string_view directory_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string below(std::string_view directory, std::string_view name) {
    std::string path(directory);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + std::string(name);
}

// The inputs of every phase, made from one listing before any clock runs.
struct Inputs {
    std::vector<std::string_view> paths;
    std::vector<std::string_view> directories;  // in the order they first come, parents first
    std::vector<std::string> placeholders;      // one under each directory with none below it
    std::vector<std::string> found_only;        // each path's directory, then "/."
    std::size_t directories_with_subdirectories = 0;

    explicit Inputs(const std::string& text) : paths(lines_of(text)) {
        std::unordered_set<std::string_view> seen;
        std::unordered_set<std::string_view> with_subdirectory;
        for (const std::string_view path : paths) {
            std::vector<std::string_view> chain;
            for (std::string_view up = directory_of(path); !up.empty() && !seen.contains(up);
                 up = directory_of(up)) {
                chain.push_back(up);
                if (up == "/") break;
            }
            for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
                seen.insert(*at);
                directories.push_back(*at);
                const std::string_view parent = *at == "/" ? std::string_view{} : directory_of(*at);
                if (!parent.empty()) with_subdirectory.insert(parent);
            }
            const std::string_view directory = directory_of(path);
            found_only.push_back(directory.empty() ? std::string(".") : below(directory, "."));
        }
        directories_with_subdirectories = with_subdirectory.size();
        for (const std::string_view directory : directories) {
            if (!with_subdirectory.contains(directory)) placeholders.push_back(below(directory, "\x01"));
        }
    }
};

template <typename Paths>
void insert_all(PathTrie& trie, const Paths& paths) {
    for (const auto& path : paths) trie.insert(path);
}

void build_directories(PathTrie& trie, const Inputs& in) {
    insert_all(trie, in.directories);
    insert_all(trie, in.placeholders);
}

std::size_t walk(const PathTrie& trie) {
    std::size_t bytes = 0;
    trie.for_each_path([](std::string_view path, bool) { return path.size(); },
                       [&bytes](std::size_t size) { bytes += size; });
    return bytes;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident bytes of the process, from the kernel's count of its pages.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    statm >> total >> resident;
    return resident * 4096;
}

struct Best {
    double directories = std::numeric_limits<double>::infinity();
    double leaf = directories, full = directories, lookup = directories, find = directories,
           list = directories;
};

void keep(double& best, Clock::time_point start) { best = std::min(best, seconds_since(start)); }

int time_phases(const Inputs& in, int rounds) {
    Best best;
    std::size_t nodes = 0;
    std::size_t tree_bytes = 0;
    std::size_t directory_tree_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::size_t before = resident_bytes();
        {
            PathTrie staged;
            auto start = Clock::now();
            build_directories(staged, in);
            keep(best.directories, start);
            const std::size_t with_directories = resident_bytes();
            start = Clock::now();
            insert_all(staged, in.paths);
            keep(best.leaf, start);
            // Only the first round finds the memory untouched.
            if (round == 0) directory_tree_bytes = with_directories - before;
        }
        PathTrie trie;
        const std::size_t empty = resident_bytes();
        auto start = Clock::now();
        insert_all(trie, in.paths);
        keep(best.full, start);
        if (round == 0) tree_bytes = resident_bytes() - empty;
        start = Clock::now();
        insert_all(trie, in.paths);
        keep(best.lookup, start);
        start = Clock::now();
        insert_all(trie, in.found_only);
        keep(best.find, start);
        start = Clock::now();
        static_cast<void>(walk(trie));
        keep(best.list, start);
        nodes = trie.size();
    }
    std::printf("paths %zu\nnodes %zu\ndirectories %zu\ndirectories_with_subdirectories %zu\n"
                "placeholders %zu\n",
                in.paths.size(), nodes, in.directories.size(), in.directories_with_subdirectories,
                in.placeholders.size());
    std::printf("resident_full %zu\nresident_directories %zu\n", tree_bytes, directory_tree_bytes);
    std::printf("seconds_directories %.9f\nseconds_leaf %.9f\nseconds_full %.9f\nseconds_lookup %.9f\n"
                "seconds_find %.9f\nseconds_list %.9f\n",
                best.directories, best.leaf, best.full, best.lookup, best.find, best.list);
    return 0;
}

struct SlowInserts {
    std::vector<std::size_t> at;
    double seconds = 0;
};

SlowInserts timed_one_by_one(PathTrie& trie, const std::vector<std::string_view>& paths) {
    SlowInserts slow;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto start = Clock::now();
        trie.insert(paths[i]);
        const auto took = Clock::now() - start;
        if (took > slow_insert) {
            slow.at.push_back(i);
            slow.seconds += std::chrono::duration<double>(took).count();
        }
    }
    return slow;
}

// The slow inserts of the full build, and of the paths added to the tree of
// directories, where no directory is new and so no index grows: the maps'
// own rehashing, and any other stall, shows in both.
int find_slow(const Inputs& in, const char* out_name) {
    SlowInserts full;
    SlowInserts leaf;
    {
        PathTrie trie;
        full = timed_one_by_one(trie, in.paths);
    }
    {
        PathTrie staged;
        build_directories(staged, in);
        leaf = timed_one_by_one(staged, in.paths);
    }
    std::ofstream out(out_name);
    for (const auto& [name, slow] : {std::pair{"full", &full}, std::pair{"leaf", &leaf}}) {
        out << name;
        for (const std::size_t at : slow->at) out << ' ' << at;
        out << '\n';
        std::printf("slow_%s %zu\nslow_seconds_%s %.9f\n", name, slow->at.size(), name, slow->seconds);
    }
    return 0;
}

std::vector<std::size_t> slow_of(const char* file, std::string_view phase) {
    std::ifstream in(file);
    std::string name;
    std::string line;
    while (in >> name && std::getline(in, line)) {
        if (name != phase) continue;
        std::vector<std::size_t> at;
        const char* cursor = line.c_str();
        char* end = nullptr;
        for (std::size_t value = std::strtoull(cursor, &end, 10); end != cursor;
             value = std::strtoull(cursor, &end, 10)) {
            at.push_back(value);
            cursor = end;
        }
        return at;
    }
    return {};
}

// Only the listed inserts are counted: cachegrind instruments them alone.
void insert_counting_only(PathTrie& trie, const std::vector<std::string_view>& paths,
                          const std::vector<std::size_t>& counted) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const bool counts = next < counted.size() && counted[next] == i;
        if (counts) CACHEGRIND_START_INSTRUMENTATION;
        trie.insert(paths[i]);
        if (counts) {
            CACHEGRIND_STOP_INSTRUMENTATION;
            ++next;
        }
    }
}

int count_phase(const Inputs& in, std::string_view phase, const char* slow_file) {
    PathTrie trie;
    const bool staged = phase == "leaf" || phase == "slow-leaf";
    if (staged) build_directories(trie, in);
    if (phase == "lookup" || phase == "find" || phase == "list") insert_all(trie, in.paths);
    if (phase.starts_with("slow-")) {
        if (slow_file == nullptr) {
            std::fprintf(stderr, "steps: %s needs the file of slow inserts\n", phase.data());
            return 2;
        }
        insert_counting_only(trie, in.paths, slow_of(slow_file, phase.substr(5)));
        return 0;
    }
    std::size_t listed = 0;
    CACHEGRIND_START_INSTRUMENTATION;
    if (phase == "directories") {
        build_directories(trie, in);
    } else if (phase == "leaf" || phase == "full" || phase == "lookup") {
        insert_all(trie, in.paths);
    } else if (phase == "find") {
        insert_all(trie, in.found_only);
    } else if (phase == "list") {
        listed = walk(trie);
    } else {
        CACHEGRIND_STOP_INSTRUMENTATION;
        std::fprintf(stderr, "steps: no phase %s\n", phase.data());
        return 2;
    }
    CACHEGRIND_STOP_INSTRUMENTATION;
    std::printf("nodes %zu\nlisted_bytes %zu\n", trie.size(), listed);
    return 0;
}

struct Unmap {
    std::size_t bytes;
    void operator()(void* memory) const noexcept { munmap(memory, bytes); }
};

// A chase through a random cycle of cache lines, over far more memory than
// any cache: each load waits for the one before. lanes cycles at once show
// what a miss costs when others overlap it. On huge pages, as the trie's
// large blocks are, a miss seldom misses the TLB as well.
double chase_ns(std::size_t lanes, bool huge) {
    constexpr std::size_t line = 64;
    constexpr std::size_t bytes = std::size_t{256} << 20;
    constexpr std::size_t lines = bytes / line;
    std::vector<std::uint32_t> order(lines);
    std::iota(order.begin(), order.end(), 0U);
    std::shuffle(order.begin(), order.end(), std::mt19937_64{7});
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return std::numeric_limits<double>::quiet_NaN();
    const std::unique_ptr<void, Unmap> owner(mapped, Unmap{bytes});
    madvise(mapped, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    auto* memory = static_cast<std::uint32_t*>(mapped);
    constexpr std::size_t stride = line / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < lines; ++i) memory[order[i] * stride] = order[(i + 1) % lines];
    std::vector<std::uint32_t> at(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) at[lane] = order[lane * (lines / lanes)];
    constexpr std::size_t steps = 4'000'000;
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (std::size_t step = 0; step < steps / lanes; ++step) {
            for (std::size_t lane = 0; lane < lanes; ++lane) at[lane] = memory[at[lane] * stride];
        }
        best = std::min(best, seconds_since(start));
    }
    std::uint32_t sum = 0;
    for (const std::uint32_t value : at) sum ^= value;
    if (sum == 0xFFFFFFFFU) std::printf("#\n");  // keeps the chase from being dropped
    return best * 1e9 / static_cast<double>(steps / lanes * lanes);
}

// Counts what the standard map asks its allocator for.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    std::size_t* bytes;
    explicit CountingAllocator(std::size_t* bytes) : bytes(bytes) {}
    template <typename U>
    CountingAllocator(const CountingAllocator<U>& other) : bytes(other.bytes) {}
    T* allocate(std::size_t n) {
        *bytes += n * sizeof(T);
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        *bytes -= n * sizeof(T);
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U>& other) const { return bytes == other.bytes; }
};

int walls() {
    std::printf("dependent_miss_ns %.2f\n", chase_ns(1, true));
    std::printf("overlapped_miss_ns_8 %.2f\n", chase_ns(8, true));
    std::printf("dependent_miss_ns_small_pages %.2f\n", chase_ns(1, false));
    // A key of a name's 16 bytes and a value of one pointer, the least a
    // child can be; the map's node adds its link and the cached hash.
    using Key = std::string_view;
    using Map = std::unordered_map<Key, void*, std::hash<Key>, std::equal_to<Key>,
                                   CountingAllocator<std::pair<const Key, void*>>>;
    std::size_t bytes = 0;
    Map map(0, std::hash<Key>{}, std::equal_to<Key>{}, CountingAllocator<std::pair<const Key, void*>>(&bytes));
    std::printf("map_object_bytes %zu\n", sizeof(std::unordered_map<Key, void*>));
    static const std::string_view names[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        map.emplace(names[i], nullptr);
        std::printf("map_after_%zu buckets %zu bytes %zu\n", i + 1, map.bucket_count(), bytes);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "walls") return walls();
    if (argc < 4) {
        std::fprintf(stderr, "usage: steps time FILE ROUNDS | slow FILE OUT | count FILE PHASE [SLOW] | walls\n");
        return 2;
    }
    const std::string text = listing_file::read(argv[2]);
    const Inputs in(text);
    if (mode == "time") return time_phases(in, std::atoi(argv[3]));
    if (mode == "slow") return find_slow(in, argv[3]);
    if (mode == "count") return count_phase(in, argv[3], argc > 4 ? argv[4] : nullptr);
    std::fprintf(stderr, "steps: no mode %s\n", mode.data());
    return 2;
}
