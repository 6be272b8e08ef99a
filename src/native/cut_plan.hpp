// Where the threaded road cuts the tree: the directories it opens (the
// upper part, built by one thread in first-appearance order) and the cut
// points just below them, each owned whole by one task, chosen from a
// sample of the input so that every task gets about the same share. The
// order of a node's children depends only on that node's own sequence of
// inserts, so a subtree built alone from its lines, in input order, lists
// exactly as it would in the whole trie. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pathtrie_native {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

template <typename Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// The components of a path as the core stores them: split at "/", empty
// ones and "." dropped, an absolute path's first one the root's "/". Each
// is handed on with the offset just past it in the path; visit returns
// false to stop.
template <typename Visit>
void for_each_component(std::string_view path, Visit&& visit) {
    std::size_t at = 0;
    if (!path.empty() && path.front() == '/') {
        if (!visit(std::string_view("/"), std::size_t{1})) return;
        at = 1;
    }
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(at, end - at);
        if (!name.empty() && name != "." && !visit(name, end)) return;
        at = end + 1;
    }
}

// Where one line goes: to the task owning its cut point, with the part of
// the line that reaches the cut point as its key for the upper trie, or,
// when it ends above every cut point, to the upper trie alone.
struct Route {
    static constexpr std::uint32_t upper_only = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t task;
    std::size_t key_end;  // bytes of the line up to the end of its cut point's name
};

class CutPlan {
public:
    // An opened directory: the children that are opened too, and the cut
    // points the sample saw, with their tasks. A child the sample missed is
    // a cut point of its own, given to a task by its name's hash, the same
    // task for every line that names it.
    struct Opened {
        NameMap<std::uint32_t> opened;  // name -> index in nodes
        NameMap<std::uint32_t> cuts;    // name -> task
    };

    CutPlan() { nodes.emplace_back(); }

    std::uint32_t task_count() const noexcept { return tasks; }
    const std::vector<Opened>& opened_nodes() const noexcept { return nodes; }

    // Routes with lookups in the plan's maps only: the plan is read by
    // every router at once and never changes after planning.
    Route route(std::string_view line) const {
        Route found{Route::upper_only, line.size()};
        std::uint32_t at = 0;
        for_each_component(line, [&](std::string_view name, std::size_t end) {
            const Opened& node = nodes[at];
            if (const auto deeper = node.opened.find(name); deeper != node.opened.end()) {
                at = deeper->second;
                return true;
            }
            found.key_end = end;
            const auto cut = node.cuts.find(name);
            found.task = cut != node.cuts.end() ? cut->second : task_by_hash(at, name);
            return false;
        });
        return found;
    }

    // Whether the sample's lines spread over the tasks so that threads pay:
    // not when one task would hold half of them (a directory of a million
    // names stays whole on one thread, and the rest would wait for it).
    bool spreads() const noexcept {
        const std::uint64_t total = std::accumulate(loads.begin(), loads.end(), std::uint64_t{0});
        return total > 0 && 2 * *std::ranges::max_element(loads) <= total;
    }

    // The tasks' expected shares, from the sample, for giving them out.
    const std::vector<std::uint64_t>& task_loads() const noexcept { return loads; }

    // Plans from sample lines: opens every directory holding more than a
    // share (the sample over task_count tasks) unless its children are
    // mostly names seen once, which opening cannot split (a map's
    // sequence of inserts is one thread's); gives the cut points out to
    // tasks, largest first, each to the least loaded.
    template <typename Lines>
    static CutPlan from_sample(const Lines& sample, std::uint32_t task_count) {
        SampleTree tree;
        for (const std::string_view line : sample) tree.add(line);
        CutPlan plan;
        plan.tasks = std::max<std::uint32_t>(task_count, 1);
        const std::uint64_t share = std::max<std::uint64_t>(tree.root.lines / plan.tasks, 1);
        struct Cut {
            std::uint32_t node;
            const std::string* name;
            std::uint64_t lines;
        };
        std::vector<Cut> cuts;
        std::vector<std::pair<const SampleNode*, std::uint32_t>> open{{&tree.root, 0}};
        while (!open.empty()) {
            auto [sample_node, index] = open.back();
            open.pop_back();
            for (const auto& [name, child] : sample_node->children) {
                if (plan.nodes.size() < most_opened && worth_opening(*child, share)) {
                    const auto opened = static_cast<std::uint32_t>(plan.nodes.size());
                    plan.nodes.emplace_back();
                    plan.nodes[index].opened.emplace(name, opened);
                    open.emplace_back(child.get(), opened);
                } else {
                    cuts.push_back({index, &name, child->lines});
                }
            }
        }
        std::ranges::stable_sort(cuts, std::greater{}, &Cut::lines);
        plan.loads.assign(plan.tasks, 0);
        for (const Cut& cut : cuts) {
            const auto least = static_cast<std::uint32_t>(std::ranges::min_element(plan.loads) - plan.loads.begin());
            plan.loads[least] += cut.lines;
            plan.nodes[cut.node].cuts.emplace(*cut.name, least);
        }
        return plan;
    }

private:
    struct SampleNode {
        std::uint64_t lines = 0;
        NameMap<std::unique_ptr<SampleNode>> children;
        // Lines whose next name came after the node had its fill of names.
        std::uint64_t past_names = 0;
    };

    // A node with this many names in the sample is one the plan leaves
    // whole whatever follows (most of its names are seen once): the tree
    // counts the lines of further names instead of keeping them, which on
    // a directory of a million names was most of the plan's time, paid
    // again by the one thread that then takes the input.
    static constexpr std::size_t most_names_kept = std::size_t{1} << 14;

    struct SampleTree {
        SampleNode root;
        void add(std::string_view line) {
            SampleNode* node = &root;
            ++node->lines;
            for_each_component(line, [&](std::string_view name, std::size_t) {
                auto found = node->children.find(name);
                if (found == node->children.end()) {
                    if (node->children.size() >= most_names_kept) {
                        ++node->past_names;
                        return false;
                    }
                    found = node->children.emplace(std::string(name), std::make_unique<SampleNode>()).first;
                }
                node = found->second.get();
                ++node->lines;
                return true;
            });
        }
    };

    static bool worth_opening(const SampleNode& node, std::uint64_t share) noexcept {
        // Each line past the kept names counts as a name of its own: at
        // most as many as there are.
        return node.lines > share && !node.children.empty() &&
               (node.children.size() + node.past_names) * 2 <= node.lines;
    }

    std::uint32_t task_by_hash(std::uint32_t node, std::string_view name) const noexcept {
        const std::size_t mixed = NameHash{}(name) ^ (std::size_t{node} * 0x9E3779B97F4A7C15U);
        return static_cast<std::uint32_t>(mixed % tasks);
    }

    static constexpr std::size_t most_opened = 1 << 16;

    std::vector<Opened> nodes;  // nodes[0] the root
    std::uint32_t tasks = 1;
    std::vector<std::uint64_t> loads;
};

}  // namespace pathtrie_native
