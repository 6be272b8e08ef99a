// An exact index from the bytes of a directory's path to its map, beside the
// tree: a path whose directory is stored costs one probe here and the lookup
// of its last name, whatever its depth. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "node_arena.hpp"
#include "path_trie_node.hpp"

namespace quorvane {

// Open addressing with linear probing over slots of a hash and a directory,
// whose own bytes settle a hit: nothing is taken on trust from the hash.
// Growing may fail; then the index keeps the directories it has and takes
// no more once it is full, so inserts go on without it rather than fail.
class DirectoryIndex {
public:
    // most_slots bounds the table, as if memory for a larger one were never
    // to be had.
    explicit DirectoryIndex(std::size_t most_slots = std::numeric_limits<std::size_t>::max()) noexcept
        : most_slots(most_slots) {}
    DirectoryIndex(const DirectoryIndex&) = delete;
    DirectoryIndex& operator=(const DirectoryIndex&) = delete;

    // Not the maps' hash: only this index sees it, and it reads eight bytes
    // per step where paths are long.
    static std::uint64_t hash(std::string_view key) noexcept {
        constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15U;
        std::uint64_t state = key.size() * multiplier;
        std::size_t at = 0;
        for (; at + sizeof(std::uint64_t) <= key.size(); at += sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, key.data() + at, sizeof word);
            state = mix(state ^ word);
        }
        if (at < key.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, key.data() + at, key.size() - at);
            state = mix(state ^ word);
        }
        return mix(state ^ (state >> 32));
    }

    // A quarter of the keys sit away from their home slot, seldom far: the
    // home slot's line and the next cover nearly every probe.
    void prefetch_slots(std::uint64_t hash) const noexcept {
        if (slots == nullptr) return;
        const Slot* home = slots + (hash & mask);
        prefetch(home);
        prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(home) + 64));
    }

    Directory* find(std::string_view key, std::uint64_t hash) const noexcept {
        if (slots == nullptr) return nullptr;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots[at];
            if (slot.directory == nullptr) return nullptr;
            if (slot.hash != hash) continue;
            // Its map comes next, on lines apart from its key's.
            prefetch_object(slot.directory->children);
            if (slot.directory->key() == key) return slot.directory;
        }
    }

    // The directory, whose key must not be in the index yet. Left out when
    // the index is full and cannot grow.
    void add(Directory& directory, std::uint64_t hash) noexcept {
        if (2 * (count + 1) > capacity()) static_cast<void>(grow());
        // One slot at least stays free, or a probe for a missing key would
        // never end: a table that could not grow, or could only be made tiny.
        if (8 * (count + 1) > 7 * capacity()) return;
        place(slots, mask, {hash, &directory});
        ++count;
    }

private:
    struct Slot {
        std::uint64_t hash;
        Directory* directory;  // none: the slot is free
    };
    static constexpr std::size_t first_slots = 256;
    static constexpr std::size_t huge_from = std::size_t{2} << 20;

    static std::uint64_t mix(std::uint64_t state) noexcept {
        state *= 0xBF58476D1CE4E5B9U;
        return state ^ (state >> 31);
    }

    std::size_t capacity() const noexcept { return slots == nullptr ? 0 : mask + 1; }

    static void place(Slot* table, std::size_t table_mask, Slot slot) noexcept {
        std::size_t at = slot.hash & table_mask;
        while (table[at].directory != nullptr) at = (at + 1) & table_mask;
        table[at] = slot;
    }

    // Twice the slots, or the first ones; false when they are not to be had.
    bool grow() noexcept {
        const std::size_t wanted =
            slots == nullptr ? std::min(first_slots, std::bit_floor(most_slots)) : 2 * capacity();
        if (wanted == 0) return false;
        if (wanted > most_slots || wanted > std::numeric_limits<std::size_t>::max() / sizeof(Slot)) {
            return false;
        }
        const std::size_t bytes = wanted * sizeof(Slot);
        PageRegion region = map_zeroed_pages(bytes, alignof(Slot));
        if (!region) return false;
        if (bytes >= huge_from) ask_for_huge_pages(region.get(), bytes);
        auto* table = reinterpret_cast<Slot*>(region.get());
        for (std::size_t at = 0; at < capacity(); ++at) {
            if (slots[at].directory != nullptr) place(table, wanted - 1, slots[at]);
        }
        memory = std::move(region);
        slots = table;
        mask = wanted - 1;
        return true;
    }

    PageRegion memory;
    Slot* slots = nullptr;  // in memory; a free slot is all zeros
    std::size_t mask = 0;
    std::size_t count = 0;
    std::size_t most_slots;
};

}  // namespace quorvane
