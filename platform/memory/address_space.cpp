/*
 * Implements a client's user address space as a two-level page table plus an ordered map of
 * regions. map picks a place with find_free, writes one entry per page through set_pte and records
 * the region. unmap and the destructor walk a region back through release_region, which drops the
 * frame references that map took. read, write and pin walk entries under the shared lock, so they
 * never meet a region that is half removed. query reads entries without the lock, and the atomic
 * table slots let that read see either no table or a fully zeroed one.
 */
#include "address_space.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "memory_manager.h"

namespace platform {

AddressSpace::AddressSpace(MemoryManager& memory) : memory_(memory) {}

// Regions are released before the tables are deleted, because release_region reads and clears
// entries through those tables.
AddressSpace::~AddressSpace() {
    std::unique_lock lock(mutex_);
    for (const auto& [base, region] : regions_) release_region(base, region);
    regions_.clear();
    for (auto& table : tables_) delete[] table.load(std::memory_order_relaxed);
}

// Each table covers 4 MB: address 0x00412345 goes to table 1, entry 0x412 % 1024 = 18. A table not
// yet made reads as nothing mapped.
AddressSpace::Pte AddressSpace::pte(uint64_t address) const {
    if (address >= kUserEnd) return 0;
    const auto& slot = tables_[address / (uint64_t{kTablePages} * kPageSize)];
    const std::atomic<Pte>* table = slot.load(std::memory_order_acquire);
    return table ? table[(address >> kPageShift) % kTablePages].load(std::memory_order_acquire) : 0;
}

void AddressSpace::set_pte(uint64_t address, Pte value) {
    auto& slot = tables_[address / (uint64_t{kTablePages} * kPageSize)];
    std::atomic<Pte>* table = slot.load(std::memory_order_relaxed);
    // The release store pairs with the acquire load in pte, so a reader that finds the new table
    // also sees its zeroed entries.
    if (!table) {
        table = new std::atomic<Pte>[kTablePages]();  // zero: nothing mapped
        slot.store(table, std::memory_order_release);
    }
    table[(address >> kPageShift) % kTablePages].store(value, std::memory_order_release);
}

// First fit from the bottom, on 64 KB boundaries, leaving an unmapped page behind the region.
uint32_t AddressSpace::find_free(uint32_t pages) const {
    // One page more than asked for, so the unmapped guard page counts as part of the room needed.
    uint64_t need = (uint64_t{pages} + 1) * kPageSize;
    uint64_t candidate = kLowest;
    for (const auto& [base, region] : regions_) {
        // Regions are walked in address order, so the first gap wide enough is the lowest.
        // Example: 3 pages need 0x4000; after a 2-page region at 0x10000, its end plus guard is
        // 0x13000, rounded up to 0x20000, which is used if the next region starts at 0x24000 or
        // later.
        if (candidate + need <= base) return static_cast<uint32_t>(candidate);
        uint64_t end = base + (uint64_t{region.pages} + 1) * kPageSize;
        candidate = (end + kGranularity - 1) & ~uint64_t{kGranularity - 1};
    }
    // 0 can mean no room because kLowest keeps every real start above it.
    return candidate + need <= kHighest ? static_cast<uint32_t>(candidate) : 0;
}

uint32_t AddressSpace::map(RegionKind kind, const uint64_t* physicals, uint32_t count, bool writable,
                           bool cached, const void* tag) {
    if (count == 0) return 0;
    std::unique_lock lock(mutex_);
    uint32_t base = find_free(count);
    if (base == 0) return 0;
    HostMemory& ram = memory_.ram();
    for (uint32_t i = 0; i < count; ++i) {
        // The low bits of the given address are dropped, so any offset inside the page is ignored.
        uint64_t physical = physicals[i] & ~(kPageSize - 1);
        Pte value = physical | kPresent;
        if (writable) value |= kWritable;
        if (!cached) value |= kUncached;
        // Only pages inside host RAM are marked kRam and take a frame reference; device-window
        // pages are mapped without one, and release_region drops references by that flag.
        if (ram.contains(physical, kPageSize)) {
            value |= kRam;
            ram.reference(static_cast<uint32_t>(physical >> kPageShift));
        }
        set_pte(base + uint64_t{i} * kPageSize, value);
    }
    regions_.emplace(base, Region{count, kind, tag});
    return base;
}

// Runs with the unique lock already held, by unmap or the destructor.
void AddressSpace::release_region(uint32_t base, const Region& region) {
    for (uint32_t i = 0; i < region.pages; ++i) {
        uint64_t address = base + uint64_t{i} * kPageSize;
        Pte value = pte(address);
        if (value & kRam) memory_.ram().release(static_cast<uint32_t>(value >> kPageShift));
        set_pte(address, 0);
    }
}

bool AddressSpace::unmap(uint32_t base, RegionKind kind, const void* tag) {
    std::unique_lock lock(mutex_);
    auto it = regions_.find(base);
    if (it == regions_.end() || it->second.kind != kind) return false;
    // The tag is compared only when the caller gives one.
    if (tag && it->second.tag != tag) return false;
    release_region(base, it->second);
    regions_.erase(it);
    return true;
}

uint32_t AddressSpace::region_pages(uint32_t base, RegionKind kind) const {
    std::shared_lock lock(mutex_);
    auto it = regions_.find(base);
    return it == regions_.end() || it->second.kind != kind ? 0 : it->second.pages;
}

std::size_t AddressSpace::region_count() const {
    std::shared_lock lock(mutex_);
    return regions_.size();
}

// Walks [address, address + bytes) page by page under the lock, so that no page goes away
// while its bytes move; stops at the first page that may not be accessed.
template <typename Move>
bool AddressSpace::move(uint64_t address, uint64_t bytes, bool for_write, Move&& per_page) const {
    std::shared_lock lock(mutex_);
    uint64_t done = 0;
    while (done < bytes) {
        uint64_t at = address + done;
        Pte value = pte(at);
        // An unmapped page, or a read-only one for a write, ends the walk; pieces already handed
        // to per_page stay moved.
        if (!(value & kPresent) || (for_write && !(value & kWritable))) return false;
        uint64_t offset = at & (kPageSize - 1);
        // The first piece runs only to the end of its page: address 0x10FF0 with 0x20 bytes moves
        // 0x10 bytes there and 0x10 from the next page.
        uint64_t piece = std::min(bytes - done, kPageSize - offset);
        per_page((value & ~(kPageSize - 1)) + offset, (value & kRam) != 0, done, piece);
        done += piece;
    }
    return true;
}

bool AddressSpace::read(uint64_t address, void* to, uint64_t bytes) const {
    auto* out = static_cast<uint8_t*>(to);
    return move(address, bytes, false, [&](uint64_t physical, bool ram, uint64_t done, uint64_t n) {
        // RAM is copied straight through the direct map; other pages go through the physical
        // address decoder, which reaches device windows.
        if (ram) std::memcpy(out + done, memory_.ram().direct(physical), n);
        else memory_.physical().read(physical, out + done, n);
    });
}

bool AddressSpace::write(uint64_t address, const void* from, uint64_t bytes) const {
    auto* in = static_cast<const uint8_t*>(from);
    return move(address, bytes, true, [&](uint64_t physical, bool ram, uint64_t done, uint64_t n) {
        if (ram) std::memcpy(memory_.ram().direct(physical), in + done, n);
        else memory_.physical().write(physical, in + done, n);
    });
}

AddressSpace::PageInfo AddressSpace::query(uint64_t address) const {
    PageInfo info;
    Pte value = pte(address);
    if (!(value & kPresent)) return info;
    info.mapped = true;
    info.writable = (value & kWritable) != 0;
    info.cached = (value & kUncached) == 0;
    info.ram = (value & kRam) != 0;
    info.physical = (value & ~(kPageSize - 1)) + (address & (kPageSize - 1));
    return info;
}

bool AddressSpace::pin(uint64_t start, uint32_t pages, bool for_write, uint64_t* physicals) const {
    std::shared_lock lock(mutex_);
    for (uint32_t i = 0; i < pages; ++i) {
        // Every entry is checked before any reference is taken, so a refused pin takes none,
        // though `physicals` may already hold the pages before the failing one.
        Pte value = pte(start + uint64_t{i} * kPageSize);
        if (!(value & kPresent) || (for_write && !(value & kWritable))) return false;
        physicals[i] = value & ~(kPageSize - 1);
    }
    // The references are taken while the shared lock still keeps the region from being unmapped;
    // reference_pages skips addresses outside RAM.
    memory_.ram().reference_pages(physicals, pages);
    return true;
}

}  // namespace platform
