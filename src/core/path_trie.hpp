// The prefix tree of slash-separated paths: storage, insertion, clearing and
// the eager listing of every stored prefix. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "component_name.hpp"
#include "node_arena.hpp"

namespace quorvane {

// The standard string hash. Wrapped rather than named directly because
// libstdc++ treats std::hash<std::string_view> as slow to compute: it then
// stores every hash code in the node (8 more bytes per entry) and scans
// maps of up to 20 entries one by one, node after node, which measured
// twice as slow as hashing on large trees built in random order.
struct ComponentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
    std::size_t operator()(const ComponentName& name) const noexcept {
        return (*this)(name.view());
    }
};

struct PathTrieNode;

// Keys hold short names themselves and view longer ones copied into the
// trie's arena; each entry's node is owned by that entry alone, and lives in
// the same arena.
using ChildMap = std::pmr::unordered_map<ComponentName, PathTrieNode*, ComponentHash,
                                         std::equal_to<>>;

struct PathTrieNode {
    ChildMap children;  // one entry per distinct child name

    // A map takes no memory before its first entry, so making one cannot fail.
    explicit PathTrieNode(std::pmr::memory_resource* arena) noexcept : children(arena) {}
    // Not copyable or movable: walkers hold positions inside the maps.
    PathTrieNode(const PathTrieNode&) = delete;
    PathTrieNode& operator=(const PathTrieNode&) = delete;
};

// Whether every byte is ASCII (high bit clear), eight bytes at a time.
inline bool is_ascii(std::string_view bytes) noexcept {
    constexpr std::uint64_t high_bits = 0x8080808080808080U;
    std::uint64_t seen = 0;
    std::size_t at = 0;
    for (; at + sizeof seen <= bytes.size(); at += sizeof seen) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        seen |= word;
    }
    for (; at < bytes.size(); ++at) seen |= static_cast<unsigned char>(bytes[at]);
    return (seen & high_bits) == 0;
}

// A hint that the memory at address is wanted soon, where the compiler
// offers one; it changes no value.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    static_cast<void>(address);
#endif
}

// A node may straddle two cache lines; both are asked for.
inline void prefetch_node(const PathTrieNode& node) noexcept {
    prefetch(&node);
    prefetch(reinterpret_cast<const std::byte*>(&node + 1) - 1);
}

// A map lists its entries in an order unrelated to where they lie, so the
// next entry and the node of the current one are each a cache miss of their
// own. Asked for as soon as the current entry is read, both misses overlap
// the work of making its path.
inline void prefetch_around(ChildMap::const_iterator next, ChildMap::const_iterator end,
                            const PathTrieNode& child) noexcept {
    prefetch_node(child);
    if (next != end) prefetch(&*next);
}

// Once a tree is out of the cache, one entry ahead (prefetch_around) still
// leaves a walk waiting for one miss after another. A map's bucket array
// names nearly all its entries at once, as the entry before each bucket's
// first one: read one bucket after the other, those loads do not wait for
// each other, and the entries and their nodes are all on their way before
// the walk reaches them. A map of more buckets (over some 8,000 entries,
// near a megabyte with their nodes) would not keep them in the cache that
// long.
inline void prefetch_entries(const ChildMap& children) noexcept {
    constexpr std::size_t most_buckets = 8192;
    const std::size_t buckets = children.bucket_count();
    if (children.empty() || buckets > most_buckets) return;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        const auto first = children.begin(bucket);
        if (first == children.end(bucket)) continue;
        // Reading the entry is what fetches it.
        prefetch_node(*first->second);
    }
}

// The path a walk is at, grown and cut back one component at a time. Its
// bytes live in a buffer that only grows, kept at its full size, so that
// joining a name is one copy: the string library's append is a call of its
// own for every name.
class PathBuffer {
public:
    PathBuffer() = default;
    PathBuffer(const PathBuffer&) = default;
    PathBuffer& operator=(const PathBuffer&) = default;
    // The source is left an empty path with no room: only make_room and
    // join may follow.
    PathBuffer(PathBuffer&& other) noexcept
        : bytes(std::move(other.bytes)), length(std::exchange(other.length, 0)) {}
    PathBuffer& operator=(PathBuffer&& other) noexcept {
        bytes = std::move(other.bytes);
        length = std::exchange(other.length, 0);
        return *this;
    }

    std::string_view view() const noexcept { return {bytes.data(), length}; }
    std::size_t size() const noexcept { return length; }

    // Room for extra more bytes. Should that fail, nothing has changed.
    void make_room(std::size_t extra) {
        if (bytes.size() - length < extra) bytes.resize(std::max(2 * bytes.size(), length + extra));
    }

    // A "/" joins the path and name unless the path is empty (a child of
    // the root) or already ends in "/" (below the root's "/" entry).
    void join(std::string_view name) {
        make_room(1 + name.size());
        if (length > 0 && bytes[length - 1] != '/') bytes[length++] = '/';
        std::memcpy(bytes.data() + length, name.data(), name.size());
        length += name.size();
    }

    // Back to its first shorter bytes, shorter at most size().
    void cut(std::size_t shorter) noexcept { length = shorter; }

    // The path becomes earlier, no longer than a path this buffer has held
    // or than its first size: it never shrinks, so there is room.
    void restore(std::string_view earlier) noexcept {
        std::memcpy(bytes.data(), earlier.data(), earlier.size());
        length = earlier.size();
    }

private:
    std::string bytes = std::string(initial_size, '\0');
    std::size_t length = 0;
    static constexpr std::size_t initial_size = 256;
};

// Where a listing is in one map: the entries left, and the path of the
// node whose map it is.
struct ListingFrame {
    ChildMap::const_iterator cursor;
    ChildMap::const_iterator end;
    std::size_t prefix_length;  // length of the path of the node walked
    bool ascii_prefix;          // whether that path is all ASCII
};

// A tree built in random order leaves every entry and node a cache miss of
// its own, one after the other along a single walk, while the memory could
// serve many at once. So the listing walks several disjoint parts of the
// tree side by side, a step of each in turn: each step asks for what that
// walk needs next, which arrives while the other walks take theirs. A part
// is the rest of some map's entries, handed by a walk that has more than
// its current subtree left to one that has run out. Every walk makes its
// paths' results as it goes; they still reach keep in a single walk's
// order: the walk of the earliest unfinished part hands them on at once,
// every other walk holds its own until its part is the earliest.
template <typename Make, typename Keep>
class InterleavedListing {
public:
    using Made = std::invoke_result_t<Make&, std::string_view, bool>;
    // Eight keep enough misses in flight: more were no faster alone, and
    // slower once each step also makes a str, as each walk holds more.
    static constexpr std::size_t lane_count = 8;

    InterleavedListing(const PathTrieNode& root, Make& make, Keep& keep) : make(make), keep(keep) {
        if (root.children.empty()) return;
        Lane& first = lanes.front();
        first.part = parts.emplace(parts.end());
        first.frames.push_back({root.children.begin(), root.children.end(), 0, true});
        idle = lane_count - 1;
    }

    void run() {
        while (idle < lane_count) {
            for (Lane& lane : lanes) {
                if (lane.busy() && !step(lane)) finish(lane);
            }
        }
    }

private:
    // What one part has made, waiting for the parts before it.
    struct Part {
        std::vector<Made> held;
        bool finished = false;
    };
    using Parts = std::list<Part>;

    struct Lane {
        PathBuffer prefix;
        std::vector<ListingFrame> frames;
        // Every frame below this one has no entries left to hand out.
        std::size_t open_from = 0;
        // The node of the path just listed, not read yet: its map is only
        // entered at the lane's next step, once its memory has arrived.
        const PathTrieNode* pending = nullptr;
        bool pending_ascii = false;
        typename Parts::iterator part;

        bool busy() const noexcept { return pending != nullptr || !frames.empty(); }
    };

    // One step of a lane: enter the map of the node it listed last, or else
    // list its next path. False once its part is done.
    bool step(Lane& lane) {
        if (const PathTrieNode* node = std::exchange(lane.pending, nullptr)) {
            if (!node->children.empty()) {
                enter(lane, *node);
                return true;
            }
        }
        while (!lane.frames.empty() && lane.frames.back().cursor == lane.frames.back().end) {
            lane.frames.pop_back();
        }
        lane.open_from = std::min(lane.open_from, lane.frames.size());
        if (lane.frames.empty()) return false;
        ListingFrame& frame = lane.frames.back();
        const auto& [name, child] = *frame.cursor++;
        prefetch_node(*child);
        if (frame.cursor != frame.end) prefetch_entry(*frame.cursor);
        lane.prefix.cut(frame.prefix_length);
        lane.prefix.join(name.view());
        const bool ascii = frame.ascii_prefix && is_ascii(name.view());
        if (lane.part == parts.begin()) {
            keep(make(lane.prefix.view(), ascii));
        } else {
            lane.part->held.push_back(make(lane.prefix.view(), ascii));
        }
        lane.pending = child;
        lane.pending_ascii = ascii;
        return true;
    }

    void enter(Lane& lane, const PathTrieNode& node) {
        const auto first = node.children.begin();
        prefetch_entry(*first);
        lane.frames.push_back({first, node.children.end(), lane.prefix.size(), lane.pending_ascii});
        if (idle > 0) hand_out(lane);
    }

    // Gives the rest of the lane's shallowest unfinished map, all of whose
    // paths come after everything else the lane has left, to an idle lane.
    // Its newest map stays: that would leave the giver with nothing.
    void hand_out(Lane& giver) {
        const std::size_t newest = giver.frames.size() - 1;
        while (giver.open_from < newest &&
               giver.frames[giver.open_from].cursor == giver.frames[giver.open_from].end) {
            ++giver.open_from;
        }
        if (giver.open_from == newest) return;
        ListingFrame& shallowest = giver.frames[giver.open_from];
        Lane& taker = *std::find_if(lanes.begin(), lanes.end(),
                                    [](const Lane& lane) { return !lane.busy(); });
        taker.part = parts.emplace(std::next(giver.part));
        taker.frames.clear();
        taker.frames.push_back(shallowest);
        taker.open_from = 0;
        taker.prefix.cut(0);
        taker.prefix.join(giver.prefix.view().substr(0, shallowest.prefix_length));
        shallowest.cursor = shallowest.end;
        --idle;
    }

    // The lane's part is done. The parts that are now earliest hand on what
    // they hold, up to the first still being walked, whose lane from now on
    // hands on what it makes at once.
    void finish(Lane& lane) {
        lane.part->finished = true;
        ++idle;
        while (!parts.empty()) {
            Part& part = parts.front();
            for (Made& made : part.held) keep(std::move(made));
            part.held.clear();
            if (!part.finished) return;
            parts.pop_front();
        }
    }

    static void prefetch_entry(const ChildMap::value_type& entry) noexcept {
        prefetch(&entry);
        prefetch(reinterpret_cast<const std::byte*>(&entry + 1) - 1);
    }

    Make& make;
    Keep& keep;
    std::array<Lane, lane_count> lanes;
    Parts parts;
    std::size_t idle = lane_count;
};

class PathTrie {
public:
    PathTrie() : tree(std::make_unique<Tree>()) {}

    // Not copyable: the tree has a single owner. Movable for the bindings.
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;
    PathTrie(PathTrie&&) noexcept = default;
    PathTrie& operator=(PathTrie&&) noexcept = default;

    // Stores a node for every prefix of the path. Components are split at
    // "/"; empty ones and "." are dropped, ".." is an ordinary name, and an
    // absolute path hangs under the root's entry named "/".
    void insert(std::string_view path) {
        if (path.empty()) return;
        auto [node, position, kept] = tree->trail.resume(path, *tree->root);
        tree->trail.follow(path, kept);
        if (position == 0 && path.front() == '/') {
            position = 1;
            node = &descend(*node, root_name, position);
        }
        while (position < path.size()) {
            std::size_t end = path.find('/', position);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view component = path.substr(position, end - position);
            if (!component.empty() && component != ".") node = &descend(*node, component, end);
            position = end + 1;
        }
    }

    // The fresh tree comes first, so running out of memory here changes nothing.
    void clear() {
        auto fresh = std::make_unique<Tree>();
        std::swap(tree, fresh);
        ++modifications;
    }

    // Calls make(path, ascii) for every node but the root, and hands each
    // result to keep, depth-first pre-order, siblings in the map's own
    // order. The view lasts until make returns; ascii tells whether every
    // byte of it is ASCII, known from the names alone, so that the caller
    // need not scan the whole path. make may be called ahead of keep's
    // order, with results held meanwhile. The trie must not change until
    // the listing is done.
    template <typename Make, typename Keep>
    void for_each_path(Make&& make, Keep&& keep) const {
        if (size() < interleaving_from) {
            list_in_one_walk(make, keep);
            return;
        }
        InterleavedListing<std::remove_reference_t<Make>, std::remove_reference_t<Keep>>(
            *tree->root, make, keep)
            .run();
    }

    // A smaller tree is likely still in the cache, where a walk has few
    // misses to hide and interleaving only adds its bookkeeping: a 22,000
    // path listing took twice as long per path that way once warm.
    static constexpr std::size_t interleaving_from = 50'000;

    // One string per node but the root, in for_each_path's order.
    std::vector<std::string> get_all_unique_paths() const {
        std::vector<std::string> result;
        result.reserve(size());
        for_each_path([](std::string_view path, bool) { return std::string(path); },
                      [&result](std::string&& path) { result.push_back(std::move(path)); });
        return result;
    }

    // The number of stored prefixes: nodes but the root.
    std::size_t size() const noexcept { return tree->nodes; }

    const PathTrieNode& root_node() const noexcept { return *tree->root; }

    // Grows whenever the tree changes shape (a node added, or clear), so
    // that an unfinished walk can tell its positions are no longer valid.
    std::uint64_t modification_count() const noexcept { return modifications; }

private:
    static constexpr std::string_view root_name = "/";

    // The previous insert's path and the node each of its stored components
    // reached. Listings are mostly sorted, so the next path usually shares
    // all its leading components with the previous one: those need no
    // lookups at all.
    class Trail {
    public:
        struct Resume {
            PathTrieNode* node;     // the deepest node the two paths share
            std::size_t position;   // where in the new path to go on from it
            std::size_t kept;       // steps of the previous path still valid
        };

        Resume resume(std::string_view path, PathTrieNode& root) const noexcept {
            const std::size_t shared = common_prefix_length(path, previous);
            std::size_t kept = steps.size();
            while (kept > 0 && steps[kept - 1].end > shared) --kept;
            // Only the deepest candidate can end inside a longer name of the
            // new path; the ones above it end at a "/" both paths share.
            if (kept > 0 && !ends_component(path, steps[kept - 1].end)) --kept;
            if (kept == 0) return {&root, 0, 0};
            return {steps[kept - 1].node, steps[kept - 1].end, kept};
        }

        // The new path replaces the previous one, keeping the steps they
        // share. Should copying it fail, nothing has changed yet.
        void follow(std::string_view path, std::size_t kept) {
            previous.assign(path);
            steps.resize(kept);
        }

        // Each step stands on its own (a node and the length of path that
        // reaches it), so one lost to a failed allocation costs lookups later,
        // never a wrong node.
        void record(std::size_t end, PathTrieNode& node) noexcept {
            try {
                steps.push_back({end, &node});
            } catch (const std::bad_alloc&) {
            }
        }

    private:
        struct Step {
            std::size_t end;  // offset just past the component in the path
            PathTrieNode* node;
        };

        // Eight bytes per comparison: a path of a listing shares most of
        // its length with the one before.
        static std::size_t common_prefix_length(std::string_view a, std::string_view b) noexcept {
            const std::size_t limit = std::min(a.size(), b.size());
            std::size_t at = 0;
            for (; at + sizeof(std::uint64_t) <= limit; at += sizeof(std::uint64_t)) {
                std::uint64_t left;
                std::uint64_t right;
                std::memcpy(&left, a.data() + at, sizeof left);
                std::memcpy(&right, b.data() + at, sizeof right);
                if (left != right) break;
            }
            while (at < limit && a[at] == b[at]) ++at;
            return at;
        }

        // Whether a recorded step ending at end is a whole component of path
        // too: the name stops there, or it is the root's "/".
        static bool ends_component(std::string_view path, std::size_t end) noexcept {
            return end == path.size() || path[end] == '/' || path[end - 1] == '/';
        }

        std::string previous;
        std::vector<Step> steps;  // one per stored component, shallowest first
    };

    // Everything a clear replaces at once: the arena and all it holds, and
    // the trail, whose nodes die with it. No node's destructor ever runs:
    // every byte a node or its map owns is in the arena, which frees them all
    // in one pass over its blocks, whatever the depth of the tree.
    struct Tree {
        NodeArena arena;  // declared first: it outlives the rest
        PathTrieNode* root = make_node();
        Trail trail;
        std::size_t nodes = 0;
        // Arena room for the next new node, taken before the lookup that may
        // need it: once that lookup has added an entry, its node is made
        // without asking for memory, so no failure can leave an entry without
        // a node. Taken again right after it is used, it sits just before the
        // next new entry, as a node made ahead of its entry would.
        void* spare_node = nullptr;

        PathTrieNode* make_node() {
            return std::pmr::polymorphic_allocator<>(&arena).new_object<PathTrieNode>(&arena);
        }

        void ensure_spare_node() {
            if (spare_node == nullptr) {
                spare_node = arena.allocate(sizeof(PathTrieNode), alignof(PathTrieNode));
            }
        }

        PathTrieNode* node_from_spare() noexcept {
            auto* node = std::construct_at(static_cast<PathTrieNode*>(spare_node), &arena);
            spare_node = nullptr;
            return node;
        }

        // The arena's copy of a name too long to be held in its key.
        char* copy_name(std::string_view name) {
            auto* bytes = static_cast<char*>(arena.allocate(name.size(), 1));
            std::memcpy(bytes, name.data(), name.size());
            return bytes;
        }
    };

    // The child named name, made if need be, noted in the trail as reached
    // by the path up to end.
    PathTrieNode& descend(PathTrieNode& node, std::string_view name, std::size_t end) {
        PathTrieNode& child = get_or_create_child(node, name);
        tree->trail.record(end, child);
        return child;
    }

    // One lookup finds or adds the child, so the name is hashed once. A name
    // too long for its key is copied into the arena first, and the copy,
    // the arena's latest bytes, given back if the name was there already.
    // The child's memory is there before the entry is added, so a failed
    // allocation leaves no entry without a node, only unused arena bytes.
    // Made in that order, the child, a long name and the entry sit side by
    // side, so a lookup that reaches the entry finds the name and the
    // child's map close.
    PathTrieNode& get_or_create_child(PathTrieNode& node, std::string_view name) {
        tree->ensure_spare_node();
        char* copy = ComponentName::fits_held(name) ? nullptr : tree->copy_name(name);
        const ComponentName key =
            copy == nullptr ? ComponentName::held(name) : ComponentName::borrowed({copy, name.size()});
        auto [entry, added] = node.children.try_emplace(key, nullptr);
        if (added) {
            entry->second = tree->node_from_spare();
            note_new_node();
        } else if (copy != nullptr) {
            tree->arena.give_back(copy, name.size(), 1);
        }
        return *entry->second;
    }

    // Steps follow each other with nothing between them to hide a miss, and
    // a tree is seldom still whole in the cache when it is listed, so each
    // map's entries are asked for together as its walk begins.
    template <typename Make, typename Keep>
    void list_in_one_walk(Make& make, Keep& keep) const {
        PathBuffer prefix;
        std::vector<ListingFrame> stack;
        if (!tree->root->children.empty()) {
            prefetch_entries(tree->root->children);
            stack.push_back({tree->root->children.begin(), tree->root->children.end(), 0, true});
        }
        while (!stack.empty()) {
            ListingFrame& frame = stack.back();
            if (frame.cursor == frame.end) {
                stack.pop_back();
                continue;
            }
            const auto& [name, child] = *frame.cursor++;
            prefetch_around(frame.cursor, frame.end, *child);
            prefix.cut(frame.prefix_length);
            prefix.join(name.view());
            const bool ascii = frame.ascii_prefix && is_ascii(name.view());
            keep(make(prefix.view(), ascii));
            if (!child->children.empty()) {
                prefetch_entries(child->children);
                stack.push_back({child->children.begin(), child->children.end(), prefix.size(), ascii});
            }
        }
    }

    void note_new_node() noexcept {
        ++tree->nodes;
        ++modifications;
    }

    std::unique_ptr<Tree> tree;  // never empty while the trie lives
    std::uint64_t modifications = 0;
};

}  // namespace quorvane
