// The trie in its plainest form, to hold the real one to: one standard
// unordered map per node, keyed by the name with the standard string hash,
// and walks that recurse. Whatever the real trie does for speed, it must
// give its paths in exactly this order for the same inserts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace reference {

struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
};

class Trie {
public:
    void insert(std::string_view path) {
        if (path.empty()) return;
        Node* node = root.get();
        if (path.front() == '/') node = &child(*node, "/");
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view name = path.substr(start, end - start);
            if (!name.empty() && name != ".") node = &child(*node, name);
            start = end + 1;
        }
    }

    void clear() { root = std::make_unique<Node>(); }

    // Every node but the root, depth-first pre-order, names joined literally.
    std::vector<std::string> listing() const {
        std::vector<std::string> paths;
        std::string prefix;
        collect(*root, prefix, paths);
        return paths;
    }

    // The same nodes in the same order, ".." resolved against the path above.
    std::vector<std::string> walk() const {
        std::vector<std::string> paths;
        visit(*root, "", paths);
        return paths;
    }

private:
    static Node& child(Node& node, std::string_view name) {
        auto [entry, added] = node.children.try_emplace(std::string(name));
        if (added) entry->second = std::make_unique<Node>();
        return *entry->second;
    }

    static std::string join(const std::string& prefix, const std::string& name) {
        if (prefix.empty() || prefix.back() == '/') return prefix + name;
        return prefix + "/" + name;
    }

    static void collect(const Node& node, std::string& prefix, std::vector<std::string>& paths) {
        for (const auto& [name, below] : node.children) {
            const std::size_t length = prefix.size();
            prefix = join(prefix, name);
            paths.push_back(prefix);
            collect(*below, prefix, paths);
            prefix.resize(length);
        }
    }

    static void visit(const Node& node, const std::string& prefix, std::vector<std::string>& paths) {
        for (const auto& [name, below] : node.children) {
            std::string path;
            if (name != "..") {
                path = join(prefix, name);
            } else if (const std::size_t cut = prefix.rfind('/'); cut == std::string::npos || cut == 0) {
                path = "/";
            } else {
                path = prefix.substr(0, cut);
            }
            paths.push_back(path);
            visit(*below, path, paths);
        }
    }

    std::unique_ptr<Node> root = std::make_unique<Node>();
};

}  // namespace reference
