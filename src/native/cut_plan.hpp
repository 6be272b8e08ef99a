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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// A cut point the sample saw: its task, and where the listing opens its
// subtree (an index in the plan's listing nodes), if it does.
struct CutPoint {
    static constexpr std::uint32_t whole = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t task;
    std::uint32_t listing = whole;
};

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
        NameMap<CutPoint> cuts;
    };

    // A directory below a cut point that the listing opens: the subtree of
    // a cut point is built whole by one task, but it may be rendered in
    // parts, each child's subtree its own piece, where the sample saw more
    // than a listing's share below it. Its children that are opened too.
    struct ListingOpened {
        NameMap<std::uint32_t> opened;  // name -> index in listing_nodes
        // The most children the directory may have to be opened: the
        // pieces it makes are walked one by one on one thread, and a tree
        // of many small directories made a hundred thousand of them.
        std::uint64_t most_children = 0;
    };

    CutPlan() { nodes.emplace_back(); }

    std::uint32_t task_count() const noexcept { return tasks; }
    const std::vector<Opened>& opened_nodes() const noexcept { return nodes; }
    const std::vector<ListingOpened>& listing_nodes() const noexcept { return listing; }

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
            found.task = cut != node.cuts.end() ? cut->second.task : task_by_hash(at, name);
            return false;
        });
        return found;
    }

    // Whether the sample's lines spread over the tasks so that threads pay:
    // not when one task would hold half of them (a directory of a million
    // names stays whole on one thread, and the rest would wait for it).
    bool spreads() const noexcept {
        if (loads.empty()) return false;
        const std::uint64_t total = std::accumulate(loads.begin(), loads.end(), std::uint64_t{0});
        return total > 0 && 2 * *std::ranges::max_element(loads) <= total;
    }

    // Whether the sample's lines nearly all fall in one directory whose
    // names below it all differ (a directory of a million names): no plan
    // splits it, and a small sample tells so, where a plan's sample cost
    // the one thread that then takes the input a tenth of its time. A
    // directory a plan would open has at least two of its sample's lines to
    // a name below it, so that a few hundred lines would meet a name twice.
    template <typename Lines>
    static bool one_directory_of_distinct_names(const Lines& sample) {
        constexpr std::size_t fewest = 256;
        if (sample.size() < fewest) return false;
        std::vector<SampleLine> lines;
        lines.reserve(sample.size());
        for (const std::string_view line : sample) lines.push_back({line, 0});
        auto most_of_the_sample = [&](std::size_t count) { return count * 10 >= sample.size() * 9; };
        while (true) {
            std::unordered_map<std::string_view, std::vector<SampleLine>> children;
            for (const SampleLine& line : lines) {
                const auto [name, end] = next_name(line.line, line.at);
                if (!name.empty()) children[name].push_back({line.line, end});
            }
            const auto most =
                std::ranges::max_element(children, {}, [](const auto& child) { return child.second.size(); });
            if (most == children.end() || !most_of_the_sample(most->second.size())) return false;
            std::vector<SampleLine> below = std::move(most->second);
            std::unordered_set<std::string_view> names;
            std::size_t named = 0;
            bool distinct = true;
            for (const SampleLine& line : below) {
                const std::string_view name = next_name(line.line, line.at).first;
                if (name.empty()) continue;
                ++named;
                if (!names.insert(name).second) {
                    distinct = false;
                    break;
                }
            }
            if (distinct) return most_of_the_sample(named);
            lines = std::move(below);
        }
    }

    // The tasks' expected shares, from the sample, for giving them out.
    const std::vector<std::uint64_t>& task_loads() const noexcept { return loads; }

    // Plans from sample lines: opens every directory holding more than a
    // share (the sample over task_count tasks) unless its children are
    // mostly names seen once, which opening cannot split (a map's
    // sequence of inserts is one thread's); gives the cut points out to
    // tasks, largest first, each to the least loaded. Only the opened
    // directories' lines are looked at below them: a tree of every name
    // the sample holds cost more than the threads saved on a million paths.
    // listing_parts: how many parts of about the same size the listing is
    // to be rendered in, at least, where the subtrees allow (0: as the cut
    // points fall).
    template <typename Lines>
    static CutPlan from_sample(const Lines& sample, std::uint32_t task_count, std::size_t listing_parts = 0) {
        CutPlan plan;
        plan.tasks = std::max<std::uint32_t>(task_count, 1);
        // The sample's lines are spread over the caller's memory: one copy
        // of them side by side costs less than the misses of every pass.
        std::size_t sampled_bytes = 0;
        for (const std::string_view line : sample) sampled_bytes += line.size();
        std::string copies;
        copies.reserve(sampled_bytes);
        for (const std::string_view line : sample) copies.append(line);
        std::vector<SampleLine> all;
        std::size_t from = 0;
        for (const std::string_view line : sample) {
            all.push_back({std::string_view(copies).substr(from, line.size()), 0});
            from += line.size();
        }
        const std::uint64_t share = std::max<std::uint64_t>(all.size() / plan.tasks, 1);
        const std::uint64_t listing_share =
            listing_parts == 0 ? share
                               : std::min<std::uint64_t>(std::max<std::uint64_t>(all.size() / listing_parts, 1), share);
        struct Cut {
            std::uint32_t node;
            std::string_view name;  // a view into the copies
            std::uint64_t lines;
            std::uint32_t listing;
        };
        std::vector<Cut> cuts;
        // An opened directory and its children in the sample, each counted
        // once: whether a child is opened is told by its own children.
        struct ToOpen {
            std::uint32_t node;
            Children children;
        };
        std::vector<ToOpen> open;
        open.push_back({0, children_of(all, listing_share)});
        std::vector<SampleLine>().swap(all);
        while (!open.empty()) {
            ToOpen here = std::move(open.back());
            open.pop_back();
            for (auto& [name, child] : here.children) {
                std::optional<Children> below;
                if (plan.nodes.size() < most_opened && child.count > share) {
                    below = children_of(child.lines, listing_share, child.count / 2);
                }
                if (below && worth_opening(child, *below)) {
                    std::vector<SampleLine>().swap(child.lines);
                    const auto opened = static_cast<std::uint32_t>(plan.nodes.size());
                    plan.nodes.emplace_back();
                    plan.nodes[here.node].opened.emplace(std::string(name), opened);
                    open.push_back({opened, std::move(*below)});
                    continue;
                }
                const std::uint32_t listing =
                    listing_parts == 0 ? CutPoint::whole : plan.open_for_listing(child, listing_share);
                std::vector<SampleLine>().swap(child.lines);
                cuts.push_back({here.node, name, child.count, listing});
            }
        }
        std::ranges::stable_sort(cuts, std::greater{}, &Cut::lines);
        plan.loads.assign(plan.tasks, 0);
        for (const Cut& cut : cuts) {
            const auto least = static_cast<std::uint32_t>(std::ranges::min_element(plan.loads) - plan.loads.begin());
            plan.loads[least] += cut.lines;
            plan.nodes[cut.node].cuts.emplace(std::string(cut.name), CutPoint{least, cut.listing});
        }
        return plan;
    }

private:
    // A sample line and where its names below the directory at hand start.
    struct SampleLine {
        std::string_view line;
        std::size_t at;
    };

    // A directory's child in the sample: the lines through it, and, when
    // they are more than a share, those lines (past its name).
    struct Child {
        std::uint64_t count = 0;
        std::vector<SampleLine> lines;
    };
    // The children of a directory, unless counting stopped at a bound.
    struct Children {
        std::unordered_map<std::string_view, Child> named;
        bool whole = true;
        auto begin() { return named.begin(); }
        auto end() { return named.end(); }
    };

    // The name that starts at or after at, split as for_each_component
    // splits (at 0, an absolute path's root "/"), and the offset past it;
    // an empty name when none is left.
    static std::pair<std::string_view, std::size_t> next_name(std::string_view line, std::size_t at) noexcept {
        if (at == 0 && !line.empty() && line.front() == '/') return {std::string_view("/"), 1};
        while (at < line.size()) {
            std::size_t end = line.find('/', at);
            if (end == std::string_view::npos) end = line.size();
            const std::string_view name = line.substr(at, end - at);
            if (!name.empty() && name != ".") return {name, end};
            at = end + 1;
        }
        return {std::string_view(), line.size()};
    }

    // The children the lines name, counted, and the lines of those holding
    // more than a share kept, since only those may be opened; or, once
    // there are more than most_names of them (the directory then holds
    // too many names seen once to be worth opening), not whole.
    static Children children_of(const std::vector<SampleLine>& lines, std::uint64_t share,
                                std::size_t most_names = std::numeric_limits<std::size_t>::max()) {
        Children children;
        std::vector<std::pair<Child*, std::size_t>> named(lines.size(), {nullptr, 0});
        for (std::size_t at = 0; at < lines.size(); ++at) {
            const auto [name, end] = next_name(lines[at].line, lines[at].at);
            if (name.empty()) continue;
            Child& child = children.named[name];
            if (children.named.size() > most_names) {
                children.whole = false;
                return children;
            }
            ++child.count;
            named[at] = {&child, end};
        }
        for (std::size_t at = 0; at < lines.size(); ++at) {
            Child* child = named[at].first;
            if (child != nullptr && child->count > share) child->lines.push_back({lines[at].line, named[at].second});
        }
        return children;
    }

    // Opening a directory pays when its lines go on below it, mostly to
    // names seen more than once.
    static bool worth_opening(const Child& child, const Children& below) noexcept {
        return below.whole && !below.named.empty() && below.named.size() * 2 <= child.count;
    }

    // Where the listing opens a directory below a cut point: where the
    // sample saw more than a listing's share below it, mostly in names
    // that have names below them in turn, whose subtrees are then pieces
    // of their own (a directory of many files is one piece: its names are
    // sorted as one). The children it opens in turn are those of more than
    // a share that pass the same test.
    std::uint32_t open_for_listing(const Child& directory, std::uint64_t listing_share) {
        if (directory.count <= listing_share || directory.lines.empty() || listing.size() >= most_opened) {
            return CutPoint::whole;
        }
        std::size_t going_on = 0;
        for (const SampleLine& line : directory.lines) {
            const auto [name, end] = next_name(line.line, line.at);
            if (!name.empty() && !next_name(line.line, end).first.empty()) ++going_on;
        }
        if (going_on * 2 < directory.lines.size()) return CutPoint::whole;
        Children below = children_of(directory.lines, listing_share);
        const auto opened = static_cast<std::uint32_t>(listing.size());
        listing.emplace_back();
        listing[opened].most_children = pieces_per_listing_share * directory.count / listing_share;
        for (auto& [name, child] : below) {
            const std::uint32_t deeper = open_for_listing(child, listing_share);
            std::vector<SampleLine>().swap(child.lines);
            if (deeper != CutPoint::whole) listing[opened].opened.emplace(std::string(name), deeper);
        }
        return opened;
    }

    std::uint32_t task_by_hash(std::uint32_t node, std::string_view name) const noexcept {
        const std::size_t mixed = NameHash{}(name) ^ (std::size_t{node} * 0x9E3779B97F4A7C15U);
        return static_cast<std::uint32_t>(mixed % tasks);
    }

    static constexpr std::size_t most_opened = 1 << 16;
    // A directory the listing opens makes a piece of each child with
    // anything below it: at most about so many for each listing share the
    // sample saw in it.
    static constexpr std::uint64_t pieces_per_listing_share = 64;

    std::vector<Opened> nodes;  // nodes[0] the root
    std::vector<ListingOpened> listing;
    std::uint32_t tasks = 1;
    std::vector<std::uint64_t> loads;
};

}  // namespace pathtrie_native
