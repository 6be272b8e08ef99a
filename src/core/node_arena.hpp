// The memory of one trie: its nodes, their maps and the bytes of every name.
// Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorvane {

// A trie only grows until it is cleared or destroyed, so its memory is
// handed out in order from a few large blocks and given back all at once,
// when the arena dies: no allocation carries a header, neighbours in time
// are neighbours in memory, and freeing a tree of any depth is a loop over
// its blocks. Only a map growing its bucket array gives memory back before
// that: a large array goes back at once, a smaller one is kept for the next
// request of its size.
class NodeArena final : public std::pmr::memory_resource {
public:
    NodeArena() = default;
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

private:
    // Blocks double from small, so that a trie of a few paths stays small,
    // up to a size past which the doubling would only grow the slack that
    // an out-of-memory failure leaves unused.
    static constexpr std::size_t first_block = 4096;
    static constexpr std::size_t largest_block = std::size_t{1} << 20;
    // A request this large gets a block of its own, of exactly its size,
    // which a deallocation frees at once.
    static constexpr std::size_t own_block_from = largest_block / 4;
    // Past this many bytes a tree is large enough that the resident size
    // a huge page may add, at most one partly used, is small beside it.
    static constexpr std::size_t huge_block = std::size_t{2} << 20;
    static constexpr std::size_t huge_blocks_from = 8 * largest_block;
    // Requests this large are rare (bucket arrays and long names), so each
    // may look for freed memory of its size; smaller freed memory is left
    // alone. libstdc++'s first bucket array of a map takes 104 bytes.
    static constexpr std::size_t smallest_recycled = 96;

    struct FreedBlock {
        FreedBlock* next;
    };
    struct FreeList {
        std::size_t bytes;
        FreedBlock* head;
    };
    struct OwnBlock {
        std::unique_ptr<std::byte[]> storage;
        void* handed_out;
    };

    static bool needs_own_block(std::size_t bytes, std::size_t alignment) noexcept {
        return bytes + alignment > own_block_from;
    }

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (needs_own_block(bytes, alignment)) return own_block(bytes, alignment);
        if (bytes >= smallest_recycled) {
            if (void* reused = take_freed(bytes, alignment)) return reused;
        }
        if (void* fitted = carve(bytes, alignment)) return fitted;
        if (reserved >= huge_blocks_from) {
            start_block(huge_block, huge_block);
        } else {
            start_block(std::max(next_block, bytes + alignment), alignof(std::max_align_t));
            next_block = std::min(next_block * 2, largest_block);
        }
        return carve(bytes, alignment);
    }

    void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) noexcept override {
        if (needs_own_block(bytes, alignment)) {
            free_own_block(pointer);
        } else if (bytes >= smallest_recycled && alignment <= alignof(FreedBlock)) {
            keep_freed(pointer, bytes);
        }
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    void* carve(std::size_t bytes, std::size_t alignment) noexcept {
        void* place = cursor;
        if (!std::align(alignment, bytes, place, left)) return nullptr;
        cursor = static_cast<std::byte*>(place) + bytes;
        left -= bytes;
        return place;
    }

    void start_block(std::size_t bytes, std::size_t alignment) {
        reserve_free_list_room();
        blocks.push_back(new_block(bytes, alignment));
        cursor = blocks.back().get();
        left = bytes;
        reserved += bytes;
        if (bytes == huge_block) ask_for_huge_pages(cursor, bytes);
    }

    // A large tree is walked and grown at random places, so with ordinary
    // pages nearly every step also misses the address-translation cache.
    // Whole huge pages make its blocks cheap to reach; a small tree never
    // gets one, so it never holds more than it uses.
    void ask_for_huge_pages(std::byte* block, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
        static_cast<void>(madvise(block, bytes, MADV_HUGEPAGE));
#else
        static_cast<void>(block);
        static_cast<void>(bytes);
#endif
    }

    void* own_block(std::size_t bytes, std::size_t alignment) {
        std::size_t room = bytes + alignment;
        auto storage = std::make_unique_for_overwrite<std::byte[]>(room);
        void* place = storage.get();
        std::align(alignment, bytes, place, room);
        own_blocks.push_back({std::move(storage), place});
        return place;
    }

    void free_own_block(void* pointer) noexcept {
        // The one freed is nearly always among the last made.
        for (auto at = own_blocks.rbegin(); at != own_blocks.rend(); ++at) {
            if (at->handed_out == pointer) {
                std::swap(*at, own_blocks.back());
                own_blocks.pop_back();
                return;
            }
        }
    }

    void* take_freed(std::size_t bytes, std::size_t alignment) noexcept {
        if (alignment > alignof(FreedBlock)) return nullptr;
        for (FreeList& list : free_lists) {
            if (list.bytes == bytes && list.head != nullptr) {
                FreedBlock* block = list.head;
                list.head = block->next;
                block->~FreedBlock();
                return block;
            }
        }
        return nullptr;
    }

    void keep_freed(void* pointer, std::size_t bytes) noexcept {
        for (FreeList& list : free_lists) {
            if (list.bytes == bytes) {
                list.head = new (pointer) FreedBlock{list.head};
                return;
            }
        }
        // A size not seen yet, and no room left to note it: the memory then
        // waits for the arena's end like everything else.
        if (free_lists.size() == free_lists.capacity()) return;
        free_lists.push_back({bytes, new (pointer) FreedBlock{nullptr}});
    }

    // Room for a new size of freed memory is made while memory can still be
    // asked for, since a deallocation may not fail.
    void reserve_free_list_room() {
        if (free_lists.size() == free_lists.capacity()) {
            free_lists.reserve(std::max<std::size_t>(8, free_lists.capacity() * 2));
        }
    }

    struct BlockRelease {
        std::align_val_t alignment;
        void operator()(std::byte* block) const noexcept { ::operator delete(block, alignment); }
    };
    using Block = std::unique_ptr<std::byte, BlockRelease>;

    static Block new_block(std::size_t bytes, std::size_t alignment) {
        const std::align_val_t aligned{alignment};
        return Block(static_cast<std::byte*>(::operator new(bytes, aligned)), BlockRelease{aligned});
    }

    std::vector<Block> blocks;
    std::vector<OwnBlock> own_blocks;
    std::vector<FreeList> free_lists;
    std::byte* cursor = nullptr;
    std::size_t left = 0;
    std::size_t next_block = first_block;
    std::size_t reserved = 0;  // bytes in blocks, own blocks aside
};

}  // namespace quorvane
