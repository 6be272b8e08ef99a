// libFuzzer target for the core: the input is read as a program of
// operations on two tries and a handful of walks over them (insert, list,
// iterator steps, copies and moves of iterators, clear, a trie dropped and
// made again), and every result is checked against a model kept here.
//
// The model is deliberately naive: a map from each node's listed path to its
// name and its parent's listed path. It knows nothing of hash-map order, so a
// listing is checked for exactly the model's paths in a valid depth-first
// pre-order, and then path for path against the reference trie of the tests
// (a standard unordered map per node), which fixes the siblings' order; a
// walk is checked string for string against the listing taken when the walk
// began (the two share the maps' order), each listed node turned into the
// string the iterator must give it, ".." resolved. Each trie has a twin
// without a directory index, and the two must list the very same strings in
// the very same order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"
#include "reference_trie.hpp"

namespace {

using quorvane::PathTrie;
using quorvane::PathTrieIterator;

// A failed check is a crash to libFuzzer, which saves the input.
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

std::string join(std::string_view prefix, std::string_view name) {
    std::string path(prefix);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// The iterator's string for name below a node whose string is prefix.
std::string resolve(const std::string& prefix, std::string_view name) {
    if (name != "..") return join(prefix, name);
    const std::size_t cut = prefix.rfind('/');
    if (cut == std::string::npos || cut == 0) return "/";
    return prefix.substr(0, cut);
}

class ModelTrie {
public:
    // What one insert changed, as listed paths, shallowest first: the
    // nodes it made, and those but the root that got their first child.
    struct Changes {
        std::vector<std::string> created;
        std::vector<std::string> grew;
    };

    // Whether a node was added: the core must then fail unfinished walks.
    bool insert(std::string_view path) { return insert(path, last_changes); }

    bool insert(std::string_view path, Changes& changes) {
        changes = {};
        if (path.empty()) return false;
        bool added = false;
        std::optional<std::string> parent;
        auto descend = [&](std::string_view name) {
            std::string listed = join(parent.value_or(""), name);
            if (nodes.try_emplace(listed, Node{std::string(name), parent}).second) {
                added = true;
                if (parent && !has_children(*parent)) changes.grew.push_back(*parent);
                changes.created.push_back(listed);
                children.insert(parent.value_or(""));
            }
            parent = std::move(listed);
        };
        exact.insert(path);
        if (path.front() == '/') descend("/");
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view name = path.substr(start, end - start);
            if (!name.empty() && name != ".") descend(name);
            start = end + 1;
        }
        if (added) ++version;
        return added;
    }

    // The core counts every clear as a change, even of an empty trie.
    void clear() {
        nodes.clear();
        children.clear();
        exact.clear();
        ++version;
    }

    void check_listing(const std::vector<std::string>& listing) const {
        check(listing.size() == nodes.size(), "listing has as many paths as the trie nodes");
        std::set<std::string_view> seen;
        std::vector<std::string_view> ancestors;
        for (const std::string& path : listing) {
            const auto found = nodes.find(path);
            check(found != nodes.end(), "every listed path is stored");
            check(seen.insert(path).second, "no path is listed twice");
            const auto& parent = found->second.parent;
            while (!ancestors.empty() && (!parent || ancestors.back() != *parent)) {
                ancestors.pop_back();
            }
            check(parent ? !ancestors.empty() : ancestors.empty(),
                  "a path is listed inside its parent's subtree");
            ancestors.push_back(path);
        }
        check(listing == exact.listing(), "siblings are listed in the standard map's order");
    }

    // The strings a walk must yield, in the order of a checked listing.
    std::vector<std::string> walk_of(const std::vector<std::string>& listing) const {
        std::map<std::string_view, std::string> resolved;
        std::vector<std::string> walk;
        walk.reserve(listing.size());
        for (const std::string& path : listing) {
            const Node& node = nodes.at(path);
            const std::string above = node.parent ? resolved.at(*node.parent) : std::string();
            walk.push_back(resolve(above, node.name));
            resolved.emplace(path, walk.back());
        }
        check(walk == exact.walk(), "the reference resolves \"..\" as the model does");
        return walk;
    }

    bool empty() const { return nodes.empty(); }
    bool has_children(const std::string& listed) const { return children.contains(listed); }
    std::uint64_t changes() const { return version; }

private:
    struct Node {
        std::string name;
        std::optional<std::string> parent;  // listed path of the parent; none at the top
    };
    std::map<std::string, Node, std::less<>> nodes;
    std::set<std::string, std::less<>> children;  // listed paths of the nodes with a child ("" the root)
    Changes last_changes;
    reference::Trie exact;  // the same inserts, in the standard map's order
    std::uint64_t version = 0;
};

// The trie under test, whose directory index may be bounded so that it
// fills up and stops growing, and a twin that never has one: every insert
// goes to both, and their listings must match string for string, since an
// index may change how a node is reached but never which node or the order.
struct Slot {
    explicit Slot(std::size_t most_index_slots) : trie(most_index_slots), unindexed(0) {}

    PathTrie trie;
    PathTrie unindexed;
    ModelTrie model;
};

// Unbounded, none at all, one slot (which must never fill), and a few sizes
// small enough to fill; the largest grows from the index's first table on
// the way, rehashing every key it holds.
constexpr std::array<std::size_t, 6> index_bounds = {
    std::numeric_limits<std::size_t>::max(), 0, 1, 2, 8, 64,
};

// A live iterator and what it must do next.
struct Walk {
    PathTrieIterator iterator;
    std::size_t trie;                   // index of the slot it walks
    std::vector<std::string> expected;  // every string of the walk, in order
    std::size_t position = 0;
    std::uint64_t changes;              // the model's change count when it began
    bool finished;                      // ended, failed, or moved from
};

constexpr std::size_t trie_count = 2;
constexpr std::size_t walk_count = 4;

// Pieces that make the splitting rules fire far more often than random bytes,
// and names of fifteen and sixteen bytes, on both sides of the longest name a
// map key holds in itself, sharing all but the last byte.
constexpr std::array<std::string_view, 14> pieces = {
    "/", "/", ".", "..", "a", "b", "ab", "...", "\xff", "\xc3\xa9", std::string_view("\0", 1), "//",
    "fifteen-bytes-x", "fifteen-bytes-xy",
};

class Program {
public:
    explicit Program(FuzzedDataProvider& input) : input(input) {}

    void run() {
        while (input.remaining_bytes() > 0) step();
        for (auto& walk : walks) {
            if (walk) drain(*walk);
        }
        for (const auto& slot : tries) {
            if (!slot) continue;
            const auto listing = slot->trie.get_all_unique_paths();
            slot->model.check_listing(listing);
            check(listing == slot->unindexed.get_all_unique_paths(),
                  "the index changes no node and no order");
        }
    }

private:
    enum class Op : std::uint8_t {
        insert_bytes, insert_pieces, insert_chain, list, begin_walk, steps, drain,
        copy_walk, move_walk, drop_walk, clear, remake_trie,
        kMaxValue = remake_trie,  // FuzzedDataProvider's bound for ConsumeEnum
    };

    void step() {
        switch (input.ConsumeEnum<Op>()) {
            case Op::insert_bytes: insert(input.ConsumeRandomLengthString(256)); break;
            case Op::insert_pieces: insert(piece_path()); break;
            case Op::insert_chain: insert(chain_path()); break;
            case Op::list: list(); break;
            case Op::begin_walk: begin_walk(); break;
            case Op::steps: steps(); break;
            case Op::drain: if (auto& walk = walk_slot(); walk) drain(*walk); break;
            case Op::copy_walk: copy_walk(); break;
            case Op::move_walk: move_walk(); break;
            case Op::drop_walk: walk_slot().reset(); break;
            case Op::clear: clear(); break;
            case Op::remake_trie: remake_trie(); break;
        }
    }

    Slot& trie_slot() {
        auto& slot = tries[input.ConsumeIntegralInRange<std::size_t>(0, trie_count - 1)];
        if (!slot) make_slot(slot);
        return *slot;
    }
    void make_slot(std::optional<Slot>& slot) {
        const auto bound = input.ConsumeIntegralInRange<std::size_t>(0, index_bounds.size() - 1);
        slot.emplace(index_bounds[bound]);
    }

    std::size_t walk_index() { return input.ConsumeIntegralInRange<std::size_t>(0, walk_count - 1); }
    std::optional<Walk>& walk_slot() { return walks[walk_index()]; }

    std::string piece_path(std::size_t most = 12) {
        std::string path;
        const auto count = input.ConsumeIntegralInRange<std::size_t>(0, most);
        for (std::size_t i = 0; i < count; ++i) {
            path.append(pieces[input.ConsumeIntegralInRange<std::size_t>(0, pieces.size() - 1)]);
        }
        return path;
    }

    // A few pieces repeated: deep chains from a few input bytes, kept to
    // hundreds of levels since a listing grows with the square of depth.
    std::string chain_path() {
        const std::string piece = piece_path(3) + "/";
        const auto times = input.ConsumeIntegralInRange<std::size_t>(1, 300);
        std::string path;
        path.reserve(piece.size() * times);
        for (std::size_t i = 0; i < times; ++i) path.append(piece);
        return path;
    }

    // The indexed trie tells what it changed, the twin inserts plainly: the
    // report must name exactly the model's changes, in its order, and
    // change nothing of the listing.
    void insert(const std::string& path) {
        Slot& slot = trie_slot();
        ModelTrie::Changes heard;
        struct Heard {
            const std::string& path;
            ModelTrie::Changes& heard;
            void created(std::size_t end) { heard.created.push_back(listed_prefix(path, end)); }
            void grew(std::size_t end) { heard.grew.push_back(listed_prefix(path, end)); }
        };
        const quorvane::PathTrieNode& reached = slot.trie.insert_reporting(path, Heard{path, heard});
        slot.unindexed.insert(path);
        ModelTrie::Changes expected;
        slot.model.insert(path, expected);
        check(heard.created == expected.created, "the insert reports the nodes it made, shallowest first");
        check(heard.grew == expected.grew, "the insert reports the nodes that got their first child");
        const std::string whole = listed_prefix(path, path.size());
        check(&reached == &slot.trie.root_node() ? whole.empty()
                                                 : reached.has_children() == slot.model.has_children(whole),
              "the insert gives the node the whole path reaches");
    }

    // How the listing spells the node that the first end bytes of path reach.
    static std::string listed_prefix(std::string_view path, std::size_t end) {
        path = path.substr(0, end);
        std::string listed = path.starts_with('/') ? "/" : "";
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t cut = path.find('/', start);
            if (cut == std::string_view::npos) cut = path.size();
            const std::string_view name = path.substr(start, cut - start);
            if (!name.empty() && name != ".") listed = join(listed, name);
            start = cut + 1;
        }
        return listed;
    }

    void list() {
        Slot& slot = trie_slot();
        const std::vector<std::string> listing = slot.trie.get_all_unique_paths();
        slot.model.check_listing(listing);
        check(listing == slot.unindexed.get_all_unique_paths(),
              "the index changes no node and no order");
        // The bindings trust this flag to make a str without decoding.
        auto make = [](std::string_view path, bool ascii) {
            check(ascii == quorvane::is_ascii(path), "a listed path knows whether it is ASCII");
            return std::string(path);
        };
        std::vector<std::string> listed;
        auto keep = [&listed](std::string&& path) { listed.push_back(std::move(path)); };
        slot.trie.for_each_path(make, keep);
        // Tries this small are listed in one walk; the interleaved walk
        // that larger ones take must give the very same order.
        listed.clear();
        quorvane::InterleavedListing(slot.trie.root_node(), make, keep).run();
        check(listed == listing, "the interleaved walk lists in the single walk's order");
        // Its walks ahead make paths before their turn; a failure among them
        // must still be the first in that order, after all the paths before.
        struct Refused {
            std::string path;
        };
        auto refused = [](std::string_view path) { return path.find('\xff') != std::string_view::npos; };
        auto refusing_make = [&refused](std::string_view path, bool) {
            if (refused(path)) throw Refused{std::string(path)};
            return std::string(path);
        };
        const auto first_refused = std::find_if(listing.begin(), listing.end(), refused);
        listed.clear();
        try {
            quorvane::InterleavedListing(slot.trie.root_node(), refusing_make, keep).run();
            check(first_refused == listing.end(), "a listing fails when making a path does");
        } catch (const Refused& failure) {
            check(first_refused != listing.end() && failure.path == *first_refused,
                  "a listing fails for its first path that cannot be made");
            check(std::equal(listed.begin(), listed.end(), listing.begin(), first_refused),
                  "a failing listing keeps every path before the failure");
        }
    }

    void clear() {
        Slot& slot = trie_slot();
        slot.trie.clear();
        slot.unindexed.clear();
        slot.model.clear();
        check(slot.trie.get_all_unique_paths().empty(), "a cleared trie lists nothing");
    }

    // Every walk over the trie goes first: a walk must not outlive its trie.
    void remake_trie() {
        const auto index = input.ConsumeIntegralInRange<std::size_t>(0, trie_count - 1);
        for (auto& walk : walks) {
            if (walk && walk->trie == index) walk.reset();
        }
        tries[index].reset();
        make_slot(tries[index]);
    }

    void begin_walk() {
        const auto index = input.ConsumeIntegralInRange<std::size_t>(0, trie_count - 1);
        if (!tries[index]) make_slot(tries[index]);
        const Slot& slot = *tries[index];
        const auto listing = slot.trie.get_all_unique_paths();
        slot.model.check_listing(listing);
        // A walk over an empty trie has nothing to be part-way through, so
        // the core counts it finished from the start.
        walk_slot().emplace(Walk{PathTrieIterator(slot.trie), index, slot.model.walk_of(listing), 0,
                                 slot.model.changes(), slot.model.empty()});
    }

    void steps() {
        auto& walk = walk_slot();
        const auto count = input.ConsumeIntegralInRange<int>(1, 32);
        for (int i = 0; walk && i < count; ++i) advance(*walk);
    }

    void drain(Walk& walk) {
        // Each node once, then the end, then the end again.
        for (std::size_t left = walk.expected.size() + 2; left > 0; --left) advance(walk);
        check(walk.finished, "a walk ends after its last node");
    }

    void copy_walk() {
        auto& from = walk_slot();
        auto& to = walk_slot();
        if (from && &from != &to) to.emplace(*from);
    }

    // The source of a move is left finished.
    void move_walk() {
        auto& from = walk_slot();
        auto& to = walk_slot();
        if (!from || &from == &to) return;
        if (to) {
            *to = std::move(*from);
        } else {
            to.emplace(std::move(*from));
        }
        from->finished = true;
    }

    // One step, and what the model says it must give.
    void advance(Walk& walk) {
        const ModelTrie& model = tries[walk.trie]->model;
        std::optional<quorvane::WalkStep> got;
        bool failed = false;
        try {
            got = walk.iterator.next_step();
        } catch (const std::runtime_error&) {
            failed = true;
        }
        if (walk.finished) {
            check(!failed && !got, "a finished walk stays finished");
        } else if (model.changes() != walk.changes) {
            check(failed, "a walk over a changed trie fails on its next step");
            walk.finished = true;
        } else if (walk.position == walk.expected.size()) {
            check(!failed && !got, "a walk ends after its last node");
            walk.finished = true;
        } else {
            check(!failed && got, "a walk yields every node");
            check(got->path == walk.expected[walk.position], "a walk yields the resolved path");
            check(got->ascii == quorvane::is_ascii(got->path), "a step knows whether its path is ASCII");
            ++walk.position;
        }
    }

    FuzzedDataProvider& input;
    // Declared before the walks, so that they die after them.
    std::array<std::optional<Slot>, trie_count> tries;
    std::array<std::optional<Walk>, walk_count> walks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Program(input).run();
    return 0;
}
