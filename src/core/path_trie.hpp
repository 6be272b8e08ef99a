// The prefix tree of slash-separated paths: storage, insertion, clearing and
// the eager listing of every stored prefix. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane {

// The standard string hash, made transparent so that a component can be
// looked up as a view into the path without building a string for it.
struct ComponentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

struct PathTrieNode;

using ChildMap = std::unordered_map<std::string, std::unique_ptr<PathTrieNode>,
                                    ComponentHash, std::equal_to<>>;

struct PathTrieNode {
    ChildMap children;  // one entry per distinct child name; the entry owns the child

    PathTrieNode() = default;
    // Not copyable or movable: walkers hold positions inside the maps.
    PathTrieNode(const PathTrieNode&) = delete;
    PathTrieNode& operator=(const PathTrieNode&) = delete;

    // Frees the subtree without recursing: one inserted path of a million
    // components makes a million-level chain.
    ~PathTrieNode() { dismantle(children); }

private:
    static void take_children(ChildMap& children,
                              std::vector<std::unique_ptr<PathTrieNode>>& pending) {
        for (auto& entry : children) {
            if (entry.second) pending.push_back(std::move(entry.second));
        }
    }

    // Each node taken off the stack dies with every owner in its map already
    // moved out, so its own destructor finds nothing to descend into.
    static void dismantle(ChildMap& children) noexcept {
        std::vector<std::unique_ptr<PathTrieNode>> pending;
        try {
            take_children(children, pending);
            while (!pending.empty()) {
                std::unique_ptr<PathTrieNode> node = std::move(pending.back());
                pending.pop_back();
                take_children(node->children, pending);
            }
        } catch (const std::bad_alloc&) {
            // No memory for the stack: what is left goes down the recursive way.
        }
    }
};

class PathTrie {
public:
    PathTrie() : root(std::make_unique<PathTrieNode>()) {}

    // Not copyable: the tree has a single owner. Movable for the bindings.
    PathTrie(const PathTrie&) = delete;
    PathTrie& operator=(const PathTrie&) = delete;

    // Stores a node for every prefix of the path. Components are split at
    // "/"; empty ones and "." are dropped, ".." is an ordinary name, and an
    // absolute path hangs under the root's entry named "/".
    void insert(std::string_view path) {
        if (path.empty()) return;
        PathTrieNode* node = root.get();
        if (path.front() == '/') node = &get_or_create_child(*node, root_name);
        for_each_component(path, [this, &node](std::string_view component) {
            if (component != ".") node = &get_or_create_child(*node, component);
        });
    }

    // The fresh root comes first, so running out of memory here changes nothing.
    void clear() {
        auto fresh = std::make_unique<PathTrieNode>();
        std::swap(root, fresh);
        ++modifications;
    }

    // One string per node but the root, depth-first pre-order, siblings in
    // the map's own order.
    std::vector<std::string> get_all_unique_paths() const {
        std::vector<std::string> result;
        result.reserve(initial_reserve);
        std::string prefix;
        prefix.reserve(initial_reserve);
        collect_paths(*root, prefix, result);
        return result;
    }

    const PathTrieNode& root_node() const noexcept { return *root; }

    // Grows whenever the tree changes shape (a node added, or clear), so
    // that an unfinished walk can tell its positions are no longer valid.
    std::uint64_t modification_count() const noexcept { return modifications; }

private:
    static constexpr std::string_view root_name = "/";
    static constexpr std::size_t initial_reserve = 4096;

    // Calls visit for every non-empty run of bytes between "/" separators.
    template <typename Visit>
    static void for_each_component(std::string_view path, Visit&& visit) {
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) slash = path.size();
            if (slash > start) visit(path.substr(start, slash - start));
            start = slash + 1;
        }
    }

    // The child is made before its entry is added: a failed allocation leaves
    // no entry without a node.
    PathTrieNode& get_or_create_child(PathTrieNode& node, std::string_view name) {
        if (auto found = node.children.find(name); found != node.children.end()) {
            return *found->second;
        }
        auto child = std::make_unique<PathTrieNode>();
        PathTrieNode& made = *child;
        node.children.emplace(std::string(name), std::move(child));
        ++modifications;
        return made;
    }

    // A "/" joins prefix and name unless the prefix is empty (a child of the
    // root) or already ends in "/" (below the root's "/" entry).
    static void append_component(std::string& prefix, std::string_view name) {
        if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
        prefix.append(name);
    }

    struct ListingFrame {
        ChildMap::const_iterator cursor;
        ChildMap::const_iterator end;
        std::size_t prefix_length;  // length of the path of the node walked
    };

    // Walks below node with an explicit stack (a recursive walk would go as
    // deep as the tree); prefix holds node's path and is left as it was.
    static void collect_paths(const PathTrieNode& node, std::string& prefix,
                              std::vector<std::string>& result) {
        const std::size_t entry_length = prefix.size();
        std::vector<ListingFrame> stack;
        if (!node.children.empty()) {
            stack.push_back({node.children.begin(), node.children.end(), entry_length});
        }
        while (!stack.empty()) {
            ListingFrame& frame = stack.back();
            if (frame.cursor == frame.end) {
                stack.pop_back();
                continue;
            }
            const auto& [name, child] = *frame.cursor++;
            prefix.resize(frame.prefix_length);
            append_component(prefix, name);
            result.push_back(prefix);
            if (!child->children.empty()) {
                stack.push_back({child->children.begin(), child->children.end(), prefix.size()});
            }
        }
        prefix.resize(entry_length);
    }

    std::unique_ptr<PathTrieNode> root;  // never empty while the trie lives
    std::uint64_t modifications = 0;
};

}  // namespace quorvane
