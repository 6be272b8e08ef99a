// The input order of a caller's list of paths with no trie: each prefix a
// path mentions, at the first path that mentions it, shallowest first. A
// spelt prefix is one node of the trie, so the prefixes the trie's inserts
// would make, in the order they make them, are the ones a set of spelt
// prefixes first sees. The list is cut into runs of consecutive paths,
// taken by the threads as they come free: each run's first mentions are
// found in a set of its own, walking up each path from its deepest prefix
// to the first the set holds; then each share of the hashes is kept in a
// set of its own, run by run in order, striking a run's mention an earlier
// run made. What is left, run by run, is the input order; one thread takes
// the whole list as one run. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cut_plan.hpp"
#include "first_mentions.hpp"
#include "worker_threads.hpp"

namespace pathtrie_native {

// Which prefixes of a path it mentions: every one, or (dirs) those with a
// name below them in the path, and the path itself when it ends in "/";
// none of more than max_depth names ("/" has none).
struct MentionRule {
    bool dirs = false;
    std::optional<std::size_t> max_depth;
};

// A path's prefixes as the listing spells them, shallowest first, up to
// most names (the root's "/" not counted): ends[i] is where the i-th ends
// in spelt.
struct SpeltPrefixes {
    std::string spelt;
    std::vector<std::size_t> ends;

    void of(std::string_view path, std::optional<std::size_t> most) {
        spelt.clear();
        ends.clear();
        std::size_t names = 0;
        for_each_component(path, [&](std::string_view name, std::size_t) {
            if (name != "/") {
                if (most && names == *most) return false;
                ++names;
                if (!spelt.empty() && spelt.back() != '/') spelt.push_back('/');
            }
            spelt.append(name);
            ends.push_back(spelt.size());
            return true;
        });
    }
    std::string_view prefix(std::size_t index) const { return std::string_view(spelt).substr(0, ends[index]); }
};

// The names a rule spells of a path: one past the depth for dirs, since
// "below" needs one more name (past any depth there is, no limit).
inline std::optional<std::size_t> names_kept(const MentionRule& rule) noexcept {
    if (!rule.max_depth || !rule.dirs) return rule.max_depth;
    if (*rule.max_depth == std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return *rule.max_depth + 1;
}

struct Mention {
    std::string_view text;
    std::uint64_t hash;
    std::size_t path;  // the place of the path that mentions it first
};

// A prefix's hash from its parent's and its last name's: a path's prefixes
// hashed in one pass over its bytes, where hashing each whole would cost
// its length for every name (a path of a million names). The text of a
// spelt prefix decides its names, so equal texts hash alike.
inline std::uint64_t extended_hash(std::uint64_t parent, std::string_view last_name) noexcept {
    std::uint64_t mixed = parent ^ std::hash<std::string_view>{}(last_name);
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDULL;
    mixed ^= mixed >> 33;
    mixed *= 0xC4CEB9FE1A85EC53ULL;
    mixed ^= mixed >> 33;
    return mixed;
}

// Spelt prefixes by their hash, in open addressing: one probe is one miss
// where a node-based set pays two, and a path of a known directory costs
// about two probes. The views' bytes must outlive the set.
class MentionSet {
public:
    explicit MentionSet(std::size_t expected = 0) { rebuild(std::bit_ceil(std::max<std::size_t>(expected * 2, 64))); }

    // Whether the text was not there; it is from now on.
    bool insert(const Mention& mention) {
        if (2 * (used + 1) > slots.size()) rebuild(slots.size() * 2);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t at = mention.hash & mask;; at = (at + 1) & mask) {
            Mention& slot = slots[at];
            if (slot.text.data() == nullptr) {
                slot = mention;
                ++used;
                return true;
            }
            if (slot.hash == mention.hash && slot.text == mention.text) return false;
        }
    }

private:
    void rebuild(std::size_t capacity) {
        std::vector<Mention> old(capacity, Mention{});
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Mention& mention : old) {
            if (mention.text.data() == nullptr) continue;
            std::size_t at = mention.hash & mask;
            while (slots[at].text.data() != nullptr) at = (at + 1) & mask;
            slots[at] = mention;
        }
    }

    std::vector<Mention> slots;  // an empty slot's text has no data: a mention's is never empty
    std::size_t used = 0;
};

// The ends of the prefixes one path mentions, in its spelling, shallowest
// first: the path's own bytes when it is plainly spelled (the common case,
// with no copy), else its names joined again, kept in respelled.
class MentionFinder {
public:
    explicit MentionFinder(const MentionRule& rule) noexcept
        : rule(rule), kept(names_kept(rule)) {}

    std::string_view find(std::string_view path, std::deque<std::string>& respelled) {
        std::string_view spelt = path;
        ends.clear();
        if (PrefixSpelling::plainly_spelled(path)) {
            std::size_t names = 0;
            for_each_component(path, [&](std::string_view name, std::size_t end) {
                if (name != "/") {
                    if (kept && names == *kept) return false;
                    ++names;
                }
                ends.push_back(end);
                return true;
            });
        } else {
            joined.of(path, kept);
            if (joined.ends.empty()) return {};
            ends.swap(joined.ends);
            spelt = respelled.emplace_back(std::move(joined.spelt));
        }
        if (rule.dirs && !ends.empty() && path.back() != '/') ends.pop_back();
        if (rule.max_depth && !ends.empty()) {
            // Depths grow by one a prefix, from none for the root's "/".
            const std::size_t first_depth = spelt.front() == '/' ? 0 : 1;
            while (!ends.empty() && first_depth + ends.size() - 1 > *rule.max_depth) ends.pop_back();
        }
        return spelt;
    }

    std::vector<std::size_t> ends;

private:
    MentionRule rule;
    std::optional<std::size_t> kept;
    SpeltPrefixes joined;
};

// One run of consecutive paths: its first mentions in order, the spellings
// they point into where a path was not plainly spelled, which of them an
// earlier run made, and their places by share of the hashes.
struct MentionRun {
    std::vector<Mention> mentions;
    std::deque<std::string> respelled;
    std::vector<std::uint8_t> struck;
    std::vector<std::vector<std::size_t>> by_share;
};

inline std::size_t share_of(std::uint64_t hash, std::size_t shares) noexcept {
    // The high bits: the low ones pick a set's slots.
    return static_cast<std::size_t>((hash >> 32) % shares);
}

// Paths between looks at the stop flag.
inline constexpr std::size_t mentions_between_checks = std::size_t{1} << 14;

// The first mentions of paths[first, first + count), with their places by
// share of the hashes for the strike (shares 0: the one run, no strike).
inline void find_run_mentions(std::span<const std::string_view> all, std::size_t first, std::size_t count,
                              const MentionRule& rule, MentionRun& run, std::size_t shares, const JobState& state) {
    const std::span<const std::string_view> paths = all.subspan(first, count);
    MentionFinder finder(rule);
    MentionSet seen(paths.size());
    std::vector<std::uint64_t> hashes;
    std::vector<Mention> fresh;  // deepest first
    for (std::size_t at = 0; at < paths.size(); ++at) {
        if (at % mentions_between_checks == mentions_between_checks - 1) state.throw_if_stopping();
        const std::string_view spelt = finder.find(paths[at], run.respelled);
        const std::vector<std::size_t>& ends = finder.ends;
        hashes.resize(ends.size());
        std::uint64_t hash = 0;
        for (std::size_t index = 0, from = 0; index < ends.size(); from = ends[index++]) {
            hash = hashes[index] = extended_hash(hash, spelt.substr(from, ends[index] - from));
        }
        fresh.clear();
        for (std::size_t index = ends.size(); index-- > 0;) {
            const Mention mention{spelt.substr(0, ends[index]), hashes[index], first + at};
            if (!seen.insert(mention)) break;  // and so is every shallower one
            fresh.push_back(mention);
        }
        run.mentions.insert(run.mentions.end(), fresh.rbegin(), fresh.rend());
    }
    if (shares == 0) return;
    run.struck.assign(run.mentions.size(), 0);
    run.by_share.resize(shares);
    for (std::size_t at = 0; at < run.mentions.size(); ++at) {
        run.by_share[share_of(run.mentions[at].hash, shares)].push_back(at);
    }
}

// Strikes, for one share of the hashes, every run's mention an earlier run
// made; check() now and then.
template <typename Check>
void strike_repeats(std::vector<MentionRun>& runs, std::size_t share, Check&& check) {
    std::size_t expected = 0;
    for (const MentionRun& run : runs) expected += run.by_share[share].size();
    MentionSet seen(expected);
    std::size_t done = 0;
    for (MentionRun& run : runs) {
        for (const std::size_t at : run.by_share[share]) {
            if (++done % mentions_between_checks == 0) check();
            if (!seen.insert(run.mentions[at])) run.struck[at] = 1;
        }
    }
}

// Runs a thread: more than one, so that a thread held up (by the machine's
// other work) leaves its next run to the others.
inline constexpr std::size_t runs_per_thread = 4;

// What the input order found: the runs' first mentions, to be taken in
// order once the threads are done.
class FoundMentions {
public:
    std::size_t count() const {
        std::size_t lines = 0;
        for (const MentionRun& run : runs) {
            lines += run.mentions.size() - static_cast<std::size_t>(std::ranges::count(run.struck, 1));
        }
        return lines;
    }

    // each(const Mention&) for each, in order.
    template <typename Each>
    void for_each(Each&& each) const {
        for (const MentionRun& run : runs) {
            for (std::size_t at = 0; at < run.mentions.size(); ++at) {
                if (run.struck.empty() || run.struck[at] == 0) each(run.mentions[at]);
            }
        }
    }

    std::vector<MentionRun> runs;
};

// The first mentions of the paths on up to threads threads; pause() on the
// calling thread between waits, whatever it throws stopping them all. The
// paths must outlive what is found and not change.
template <typename Pause>
FoundMentions find_first_mentions(std::span<const std::string_view> paths, const MentionRule& rule,
                                  std::size_t threads, Pause& pause) {
    threads = std::max<std::size_t>(std::min(threads, paths.size()), 1);
    const std::size_t run_count = threads == 1 ? 1 : std::min(threads * runs_per_thread, paths.size());
    FoundMentions found;
    std::vector<MentionRun>& runs = found.runs;
    runs.resize(run_count);
    JobState state;
    if (threads == 1) {
        // One run, one set: nothing to strike.
        find_run_mentions(paths, 0, paths.size(), rule, runs.front(), 0, state);
        return found;
    }
    const std::size_t per_run = (paths.size() + run_count - 1) / run_count;
    std::atomic<std::size_t> next_run{0};
    auto find = [&](std::size_t) {
        for (std::size_t run; (run = next_run.fetch_add(1, std::memory_order_relaxed)) < run_count;) {
            const std::size_t first = std::min(run * per_run, paths.size());
            find_run_mentions(paths, first, std::min(per_run, paths.size() - first), rule, runs[run], run_count,
                              state);
        }
    };
    run_on_threads(state, threads, find, pause);
    std::atomic<std::size_t> next_share{0};
    auto strike = [&](std::size_t) {
        for (std::size_t share; (share = next_share.fetch_add(1, std::memory_order_relaxed)) < run_count;) {
            strike_repeats(runs, share, [&] { state.throw_if_stopping(); });
        }
    };
    run_on_threads(state, threads, strike, pause);
    return found;
}

// The same, line(text) for each first mention, in order, on the calling
// thread, or line(text, path) with the place of the path it is a prefix
// of, when line takes that.
template <typename Line, typename Pause>
void first_mentions_on(std::span<const std::string_view> paths, const MentionRule& rule, std::size_t threads,
                       Line& line, Pause& pause) {
    const FoundMentions found = find_first_mentions(paths, rule, threads, pause);
    found.for_each([&](const Mention& mention) {
        if constexpr (std::invocable<Line&, std::string_view, std::size_t>) {
            line(mention.text, mention.path);
        } else {
            line(mention.text);
        }
    });
}

}  // namespace pathtrie_native
