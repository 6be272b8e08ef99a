// The memory of one trie: its nodes, their maps and the bytes of every name.
// Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorvane {

// Memory asked of the kernel on its own, and given back to it as soon as
// its owner lets go. The process heap would keep a large freed block for
// later requests, resident, and would lend a block's page settings to
// whatever it grows into next. Where there are no such mappings, it is
// memory from the heap all the same.
struct PageRelease {
    std::size_t bytes;
    std::size_t alignment;
    void operator()(std::byte* start) const noexcept {
#if defined(__linux__)
        munmap(start, bytes);
#else
        ::operator delete(start, std::align_val_t{alignment});
#endif
    }
};
using PageRegion = std::unique_ptr<std::byte, PageRelease>;

// bytes at an address that is a multiple of alignment (a power of two),
// or an empty region when the memory is not to be had.
inline PageRegion map_pages(std::size_t bytes, std::size_t alignment) noexcept {
#if defined(__linux__)
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::size_t kept = (bytes + page - 1) & ~(page - 1);
    const std::size_t slack = alignment > page ? alignment : 0;
    void* mapped = mmap(nullptr, kept + slack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return PageRegion(nullptr, PageRelease{0, alignment});
    // Only the aligned part is kept; the slack around it goes back at once.
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const auto aligned = (start + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    if (const auto after = start + slack - aligned; after > 0) {
        munmap(reinterpret_cast<void*>(aligned + kept), after);
    }
    return PageRegion(reinterpret_cast<std::byte*>(aligned), PageRelease{kept, alignment});
#else
    void* memory = ::operator new(bytes, std::align_val_t{alignment}, std::nothrow);
    return PageRegion(static_cast<std::byte*>(memory), PageRelease{bytes, alignment});
#endif
}

// As map_pages, with every byte zero: fresh mappings are, other memory is
// cleared.
inline PageRegion map_zeroed_pages(std::size_t bytes, std::size_t alignment) noexcept {
    PageRegion region = map_pages(bytes, alignment);
#if !defined(__linux__)
    if (region) std::memset(region.get(), 0, bytes);
#endif
    return region;
}

// A hint that a region will be reached at random for a long time; it
// changes no byte.
inline void ask_for_huge_pages(std::byte* start, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    static_cast<void>(madvise(start, bytes, MADV_HUGEPAGE));
#else
    static_cast<void>(start);
    static_cast<void>(bytes);
#endif
}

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

    // Takes back memory just allocated and not wanted after all (a copy
    // made only in case it would be kept): the latest bytes carved are
    // carved again next time, anything else is deallocated as usual.
    void give_back(void* pointer, std::size_t bytes, std::size_t alignment) noexcept {
        if (static_cast<std::byte*>(pointer) + bytes == cursor) {
            cursor -= bytes;
            left += bytes;
            return;
        }
        deallocate(pointer, bytes, alignment);
    }

    // allocate and deallocate without the memory_resource's virtual call,
    // for ArenaAllocator: the usual small request, carved from the current
    // block, is then a few instructions inlined into the caller.
    void* take(std::size_t bytes, std::size_t alignment) {
        if (bytes < smallest_recycled) {
            if (void* fitted = carve(bytes, alignment)) return fitted;
        }
        return do_allocate(bytes, alignment);
    }
    void release(void* pointer, std::size_t bytes, std::size_t alignment) noexcept {
        if (bytes >= smallest_recycled) do_deallocate(pointer, bytes, alignment);
    }

    // Memory that will never be deallocated: it skips the search for freed
    // memory of its size, which only a map's bucket arrays ever leave.
    void* allocate_kept(std::size_t bytes, std::size_t alignment) {
        if (needs_own_block(bytes, alignment)) return own_block(bytes, alignment);
        if (void* fitted = carve(bytes, alignment)) return fitted;
        return allocate_in_new_block(bytes, alignment);
    }

private:
    // Blocks double from 4 KiB, so that a trie of a few paths stays small,
    // and stop at 1 MiB: beyond it doubling saves few allocations, while the
    // unused end of the newest block, and the request that fails when memory
    // runs short, would keep growing.
    static constexpr std::size_t first_block = 4096;
    static constexpr std::size_t largest_block = std::size_t{1} << 20;
    // A request this large gets a block of its own, of exactly its size,
    // which a deallocation frees at once.
    static constexpr std::size_t own_block_from = largest_block / 4;
    // Past this many bytes a tree is large enough that what a huge block
    // may hold resident beyond use, at most one partly used, is small
    // beside it.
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

    static bool needs_own_block(std::size_t bytes, std::size_t alignment) noexcept {
        return bytes + alignment > own_block_from;
    }

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (needs_own_block(bytes, alignment)) return own_block(bytes, alignment);
        if (bytes >= smallest_recycled) {
            if (void* reused = take_freed(bytes, alignment)) return reused;
        }
        if (void* fitted = carve(bytes, alignment)) return fitted;
        return allocate_in_new_block(bytes, alignment);
    }

    void* allocate_in_new_block(std::size_t bytes, std::size_t alignment) {
        if (reserved < huge_blocks_from || !start_huge_block()) {
            start_block(std::max(next_block, bytes + alignment));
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
        const auto at = reinterpret_cast<std::uintptr_t>(cursor);
        const std::size_t padding = ((at + alignment - 1) & ~(std::uintptr_t{alignment} - 1)) - at;
        if (left < padding || left - padding < bytes) return nullptr;
        std::byte* place = cursor + padding;
        cursor = place + bytes;
        left -= padding + bytes;
        return place;
    }

    void start_block(std::size_t bytes) {
        reserve_free_list_room();
        blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
        use_block(blocks.back().get(), bytes);
    }

    void use_block(std::byte* block, std::size_t bytes) noexcept {
        cursor = block;
        left = bytes;
        reserved += bytes;
    }

    // A large tree is walked and grown at random places, and with ordinary
    // pages nearly every step also misses the address-translation cache, so
    // its blocks are asked for as transparent huge pages. Should the memory
    // not be had this way, the block is an ordinary one.
    bool start_huge_block() {
        reserve_free_list_room();
        PageRegion block = map_pages(huge_block, huge_block);
        if (!block) return false;
        ask_for_huge_pages(block.get(), huge_block);
        huge_blocks.push_back(std::move(block));
        use_block(huge_blocks.back().get(), huge_block);
        return true;
    }

    void* own_block(std::size_t bytes, std::size_t alignment) {
        PageRegion block = map_pages(bytes, alignment);
        if (!block) throw std::bad_alloc();
        own_blocks.push_back(std::move(block));
        return own_blocks.back().get();
    }

    void free_own_block(void* pointer) noexcept {
        // The one freed is nearly always among the last made.
        for (auto at = own_blocks.rbegin(); at != own_blocks.rend(); ++at) {
            if (at->get() == pointer) {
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

    std::vector<std::unique_ptr<std::byte[]>> blocks;
    std::vector<PageRegion> huge_blocks;
    std::vector<PageRegion> own_blocks;
    std::vector<FreeList> free_lists;
    std::byte* cursor = nullptr;
    std::size_t left = 0;
    std::size_t next_block = first_block;
    std::size_t reserved = 0;  // bytes in blocks of either kind, own blocks aside
};

// A standard allocator over a trie's arena, for its maps. Holding the arena
// by its own type, it reaches the arena's inlined fast road (take); through
// the memory_resource interface every entry would cost a virtual call.
template <typename T>
class ArenaAllocator {
public:
    using value_type = T;

    explicit ArenaAllocator(NodeArena& arena) noexcept : arena(&arena) {}
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(arena->take(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        arena->release(pointer, count * sizeof(T), alignof(T));
    }

    friend bool operator==(const ArenaAllocator& left, const ArenaAllocator& right) noexcept {
        return left.arena == right.arena;
    }

private:
    template <typename U>
    friend class ArenaAllocator;

    NodeArena* arena;
};

}  // namespace quorvane
