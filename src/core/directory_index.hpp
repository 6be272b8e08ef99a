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

// Open addressing with linear probing over slots of one word each: a
// directory's address, with the top bits of its key's hash as a tag in the
// bits no address uses. The tag spares reading the directories of most
// other keys on the way; a directory's own bytes settle a hit, so nothing is
// taken on trust from either. Growing may fail; then the index keeps the
// directories it has and takes no more once it is full, so inserts go on
// without it rather than fail.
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

    // Eight slots to a line: the home slot's line and the next cover nearly
    // every probe, even near the highest load.
    void prefetch_slots(std::uint64_t hash) const noexcept {
        if (slots == nullptr) return;
        const Slot* home = slots + (hash & mask);
        prefetch(home);
        prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(home) + 64));
    }

    Directory* find(std::string_view key, std::uint64_t hash) const noexcept {
        if (slots == nullptr) return nullptr;
        const std::uint64_t tag = tag_of(hash);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot slot = slots[at];
            if (slot == free_slot) return nullptr;
            if (TaggedAddress::tag(slot) != tag) continue;
            Directory* directory = directory_in(slot);
            // Its map comes next, on lines apart from its key's.
            prefetch_object(directory->children);
            if (directory->key() == key) return directory;
        }
    }

    // The directory, whose key must not be in the index yet. Left out when
    // the index is full and cannot grow, or when its address leaves no room
    // for the tag.
    void add(Directory& directory, std::uint64_t hash) noexcept {
        if (!TaggedAddress::holds(&directory)) return;
        if (4 * (count + 1) > 3 * capacity()) static_cast<void>(grow());
        // One slot at least stays free, or a probe for a missing key would
        // never end: a table that could not grow, or could only be made tiny.
        if (8 * (count + 1) > 7 * capacity()) return;
        place(slots, mask, slot_of(directory, hash), hash);
        ++count;
    }

private:
    // A directory's address, and the top of its key's hash as the tag.
    using Slot = TaggedAddress::Word;
    static constexpr Slot free_slot = 0;  // no directory lies at address 0
    static constexpr std::size_t first_slots = 8;
    static constexpr std::size_t huge_from = std::size_t{2} << 20;
    // Growing reads every directory for its key, in slot order: asked for
    // this many slots ahead, those reads overlap.
    static constexpr std::size_t rehash_ahead = 16;

    static std::uint64_t mix(std::uint64_t state) noexcept {
        state *= 0xBF58476D1CE4E5B9U;
        return state ^ (state >> 31);
    }

    static std::uint64_t tag_of(std::uint64_t hash) noexcept { return hash >> TaggedAddress::tag_shift; }
    static Slot slot_of(Directory& directory, std::uint64_t hash) noexcept {
        return TaggedAddress::make(&directory, tag_of(hash));
    }
    static Directory* directory_in(Slot slot) noexcept { return TaggedAddress::address<Directory>(slot); }

    std::size_t capacity() const noexcept { return slots == nullptr ? 0 : mask + 1; }

    static void place(Slot* table, std::size_t table_mask, Slot slot, std::uint64_t hash) noexcept {
        std::size_t at = hash & table_mask;
        while (table[at] != free_slot) at = (at + 1) & table_mask;
        table[at] = slot;
    }

    // Twice the slots, or the first ones; false when they are not to be had.
    // A slot keeps only the top of its key's hash, so each key is hashed
    // again from its directory's bytes.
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
        const std::size_t old_capacity = capacity();
        for (std::size_t at = 0; at < old_capacity; ++at) {
            if (at + rehash_ahead < old_capacity && slots[at + rehash_ahead] != free_slot) {
                directory_in(slots[at + rehash_ahead])->prefetch_key();
            }
            if (slots[at] == free_slot) continue;
            place(table, wanted - 1, slots[at], hash(directory_in(slots[at])->key()));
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
