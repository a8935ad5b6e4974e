// The 32-bit user address space of one client process: 4 KB pages below 0x80000000 that map a
// physical page (host RAM or a device's window) read-write or read-only, or nothing.
//
// The space is made of regions, each made by one call (a private allocation, a view of the
// physical-memory section, a mapping of locked pages) and removed whole. Regions start on
// 64 KB boundaries and always have at least one unmapped page behind them, so that an access
// running past the end of a region faults. A mapped RAM page holds a reference on its frame.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>

namespace platform {

class MemoryManager;

class AddressSpace {
public:
    static constexpr uint64_t kUserEnd = 0x80000000ull;  // first address that is not user space
    static constexpr uint32_t kLowest = 0x00010000;      // the first 64 KB are never mapped
    static constexpr uint32_t kHighest = 0x7FFF0000;     // nor are the last 64 KB
    static constexpr uint32_t kGranularity = 0x10000;

    enum class RegionKind { private_memory, section_view, locked_pages };

    struct PageInfo {
        bool mapped = false;
        bool writable = false;
        bool cached = false;
        bool ram = false;
        uint64_t physical = 0;  // of the byte asked about
    };

    explicit AddressSpace(MemoryManager& memory);
    ~AddressSpace();  // gives every frame back
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Maps `count` pages at a free place, page i onto the page-aligned `physicals[i]`. `tag`
    // names what the region was made from (the MDL of a locked-pages mapping). Answers the
    // region's start, 0 when no room is left (or `count` is 0).
    uint32_t map(RegionKind kind, const uint64_t* physicals, uint32_t count, bool writable,
                 bool cached, const void* tag = nullptr);
    // Removes the region of `kind` (and `tag`, when one is given) that starts at `base`.
    // False when there is none: nothing changes then.
    bool unmap(uint32_t base, RegionKind kind, const void* tag = nullptr);
    // Pages of the region of `kind` starting at `base` (0: none). Used to free private memory.
    uint32_t region_pages(uint32_t base, RegionKind kind) const;

    // Byte moves as the client's own accesses: false at the first page that is unmapped (or
    // read-only, for write); the bytes before it have been moved.
    bool read(uint64_t address, void* to, uint64_t bytes) const;
    bool write(uint64_t address, const void* from, uint64_t bytes) const;

    // What the page of `address` maps now; reads its entry without the space's lock, so an
    // answer may be stale as soon as it is given (as it may be with the lock, once let go).
    PageInfo query(uint64_t address) const;

    // Pins `pages` pages from the page-aligned `start`: each must be mapped (and writable when
    // `for_write`); their physical page addresses go to `physicals` and RAM frames gain a
    // reference. All or nothing.
    bool pin(uint64_t start, uint32_t pages, bool for_write, uint64_t* physicals) const;

    std::size_t region_count() const;

private:
    using Pte = uint64_t;  // physical page | flags
    static constexpr Pte kPresent = 1, kWritable = 2, kUncached = 4, kRam = 8;
    static constexpr uint32_t kTablePages = 1024;  // pages per second-level table (4 MB)
    struct Region {
        uint32_t pages;
        RegionKind kind;
        const void* tag;
    };

    Pte pte(uint64_t address) const;  // 0 when nothing is mapped there
    void set_pte(uint64_t address, Pte value);
    uint32_t find_free(uint32_t pages) const;
    void release_region(uint32_t base, const Region& region);
    template <typename Move>
    bool move(uint64_t address, uint64_t bytes, bool for_write, Move&& per_page) const;

    MemoryManager& memory_;
    mutable std::shared_mutex mutex_;
    std::map<uint32_t, Region> regions_;  // by start address
    // Second-level tables, made when first needed and kept until the space goes. Entries are
    // changed under the lock and may be read without it (query), as a processor walks them.
    std::array<std::atomic<std::atomic<Pte>*>, kUserEnd / (uint64_t{kTablePages} * 4096)> tables_{};
};

}  // namespace platform
