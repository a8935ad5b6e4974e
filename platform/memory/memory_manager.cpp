/*
 * Keeps the kernel's own allocations over host RAM frames. The pool, contiguous and frame-mapping
 * allocators each consult the injected-failure table and get frames from HostMemory. They then
 * hand the frames to place, which picks an address and records a Block keyed by its start;
 * free_block looks a block up by that start and kind and gives its frames back. kernel_physical
 * turns a kernel pointer back into a physical address, through the direct map or the block table.
 * Alongside, it tracks referenced kernel objects, registered MDLs and a locked-page count, which
 * outstanding reports together with live blocks.
 */
#include "memory_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

namespace platform {

namespace {

// Names for the leak report; "?" only for a kind not listed.
const char* block_name(MemoryManager::BlockKind kind) {
    switch (kind) {
    case MemoryManager::BlockKind::paged_pool: return "PagedPool";
    case MemoryManager::BlockKind::nonpaged_pool: return "NonPagedPool";
    case MemoryManager::BlockKind::contiguous: return "ContiguousMemory";
    case MemoryManager::BlockKind::mapped_frames: return "KernelMapping";
    }
    return "?";
}

// Callers check `bytes` against the size of RAM first, so the rounding cannot wrap.
uint32_t pages_for(std::size_t bytes) {
    // Rounds up: 5000 bytes give 1 + 1 = 2 pages, 4096 give 1.
    return static_cast<uint32_t>(bytes / kPageSize + (bytes % kPageSize != 0));
}

}  // namespace

MemoryManager::MemoryManager(uint64_t ram_bytes, FramePlacement placement)
    : ram_(ram_bytes), physical_(ram_) {
    // RAM must end below the device hole, so no RAM page shares physical addresses with a device
    // window.
    if (ram_.size() > PhysicalSpace::kDeviceHoleBase) {
        std::fprintf(stderr, "memory manager: RAM of %llu bytes reaches the device hole\n",
                     static_cast<unsigned long long>(ram_.size()));
        std::abort();
    }
    ram_.set_placement(placement);
}

MemoryManager::~MemoryManager() {
    // Kernel ranges of our own go with the machine; the frames go with the RAM.
    for (auto& [start, block] : blocks_)
        if (block.own_range) ::munmap(reinterpret_cast<void*>(start), uint64_t{block.pages} * kPageSize);
}

// Addresses the frames: through the direct map when they are adjacent, else on a range of
// their own with one host mapping per run of adjacent frames.
void* MemoryManager::place(std::vector<uint32_t> frames, Block block) {
    bool adjacent = true;
    // Frames are adjacent only when each is one more than the one before; a single frame always
    // is.
    for (std::size_t i = 1; i < frames.size(); ++i)
        if (frames[i] != frames[i - 1] + 1) adjacent = false;
    void* start;
    if (adjacent) {
        // Adjacent frames are already contiguous in the direct map, so no mapping is made and this
        // path cannot fail.
        start = ram_.direct(uint64_t{frames[0]} << kPageShift);
        block.own_range = false;
    } else {
        std::size_t bytes = frames.size() * kPageSize;
        // An inaccessible anonymous range reserves the whole span first, so the fixed mappings
        // below land on addresses nobody else holds.
        start = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (start == MAP_FAILED) return nullptr;
        for (std::size_t i = 0; i < frames.size();) {
            std::size_t run = 1;
            while (i + run < frames.size() && frames[i + run] == frames[i] + run) ++run;
            void* at = static_cast<uint8_t*>(start) + i * kPageSize;
            // Each run of adjacent frames is mapped from the RAM object at its own offset, so the
            // block shares its bytes with the direct map. Frames {7, 8, 3} give two mappings: 8 KB
            // from offset 0x7000 and 4 KB from 0x3000.
            if (::mmap(at, run * kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram_.fd(),
                       static_cast<off_t>(uint64_t{frames[i]} << kPageShift)) == MAP_FAILED) {
                ::munmap(start, bytes);
                // The frames are left to the caller, which still holds their references.
                return nullptr;
            }
            i += run;
        }
        block.own_range = true;
    }
    block.frames = std::move(frames);
    std::unique_lock lock(blocks_mutex_);
    const auto from = reinterpret_cast<uintptr_t>(start);
    // The bounds only ever widen; kernel_physical uses them to reject pointers outside every block
    // without taking the lock.
    if (from < blocks_from_.load(std::memory_order_relaxed)) blocks_from_.store(from, std::memory_order_release);
    const uintptr_t to = from + block.frames.size() * kPageSize;
    if (to > blocks_to_.load(std::memory_order_relaxed)) blocks_to_.store(to, std::memory_order_release);
    blocks_.emplace(from, std::move(block));
    return start;
}

void* MemoryManager::allocate_pool(bool paged, std::size_t bytes, uint32_t tag) {
    if (injected_failure(paged ? Allocator::paged_pool : Allocator::nonpaged_pool)) return nullptr;
    // Rejecting sizes over RAM also keeps pages_for from wrapping; a zero-byte request still takes
    // one page.
    if (bytes > ram_.size()) return nullptr;
    uint32_t pages = std::max<uint32_t>(1, pages_for(bytes));
    std::vector<uint32_t> frames(pages);
    if (!ram_.allocate_frames(pages, frames.data())) return nullptr;
    Block block{paged ? BlockKind::paged_pool : BlockKind::nonpaged_pool, bytes, tag, pages, false, {}};
    // place consumes the frame list, so a copy is kept to give the frames back if placing fails.
    std::vector<uint32_t> copy = frames;
    void* start = place(std::move(frames), std::move(block));
    if (!start)
        for (uint32_t f : copy) ram_.release(f);
    return start;
}

void* MemoryManager::allocate_contiguous(std::size_t bytes, uint64_t limit) {
    // Unlike a pool allocation, a zero-byte contiguous request is refused.
    if (injected_failure(Allocator::contiguous) || bytes == 0 || bytes > ram_.size()) return nullptr;
    uint32_t pages = pages_for(bytes);
    uint32_t first = ram_.allocate_run(pages, limit);
    // 0 means no run, since frame 0 is never handed out.
    if (first == 0) return nullptr;
    std::vector<uint32_t> frames(pages);
    for (uint32_t i = 0; i < pages; ++i) frames[i] = first + i;
    // The frames are consecutive, so place takes the direct-map path and cannot fail; nothing
    // needs giving back.
    return place(std::move(frames), Block{BlockKind::contiguous, bytes, 0, pages, false, {}});
}

void* MemoryManager::map_frames(const uint32_t* frames, uint32_t count) {
    if (injected_failure(Allocator::kernel_mapping) || count == 0) return nullptr;
    std::vector<uint32_t> list(frames, frames + count);
    // Each frame gains a reference of the mapping's own, dropped by free_block or below on
    // failure, so the caller's references stay the caller's.
    for (uint32_t f : list) ram_.reference(f);
    void* start = place(list, Block{BlockKind::mapped_frames, uint64_t{count} * kPageSize, 0, count, false, {}});
    if (!start)
        for (uint32_t f : list) ram_.release(f);
    return start;
}

bool MemoryManager::free_block(void* pointer, BlockKind kind) {
    Block block;
    {
        std::unique_lock lock(blocks_mutex_);
        auto it = blocks_.find(reinterpret_cast<uintptr_t>(pointer));
        // Only the exact start of a block of the same kind is freed; otherwise nothing changes.
        if (it == blocks_.end() || it->second.kind != kind) return false;
        block = std::move(it->second);
        blocks_.erase(it);
    }
    // The host mapping is removed and the frames released only after the lock is let go.
    if (block.own_range) ::munmap(pointer, uint64_t{block.pages} * kPageSize);
    for (uint32_t f : block.frames) ram_.release(f);
    return true;
}

bool MemoryManager::kernel_physical(const void* pointer, uint64_t* physical) const {
    if (ram_.direct_physical(pointer, physical)) return true;
    auto p = reinterpret_cast<uintptr_t>(pointer);
    // Direct-map pointers were answered above; any other must lie inside the bounds of placed
    // blocks.
    if (p < blocks_from_.load(std::memory_order_acquire) || p >= blocks_to_.load(std::memory_order_acquire))
        return false;
    std::shared_lock lock(blocks_mutex_);
    // upper_bound finds the first block starting after p; the one before it is the only one that
    // can hold p.
    auto it = blocks_.upper_bound(p);
    if (it == blocks_.begin()) return false;
    --it;
    const Block& block = it->second;
    uint64_t offset = p - it->first;
    // Direct-map blocks were answered by direct_physical, so only own-range blocks are translated
    // here. Example: a block at S with frames {9, 4} maps S + 0x1010 to frame 4, physical 0x4010.
    if (!block.own_range || offset >= uint64_t{block.pages} * kPageSize) return false;
    *physical = (uint64_t{block.frames[offset >> kPageShift]} << kPageShift) + (offset & (kPageSize - 1));
    return true;
}

bool MemoryManager::is_kernel_address(const void* pointer) const {
    uint64_t ignored;
    return kernel_physical(pointer, &ignored);
}

void MemoryManager::fail_allocations(Allocator allocator, unsigned count, unsigned after) {
    std::lock_guard lock(failure_mutex_);
    // Replaces any earlier setting: the next `after` calls succeed, then `count` fail. With count
    // 2 and after 1, call one succeeds, calls two and three fail, and later calls succeed.
    failures_[static_cast<int>(allocator)] = Failure{after, count};
}

bool MemoryManager::injected_failure(Allocator allocator) {
    std::lock_guard lock(failure_mutex_);
    Failure& f = failures_[static_cast<int>(allocator)];
    // A count of zero never fails, whatever `after` holds.
    if (f.count == 0) return false;
    if (f.after > 0) {
        --f.after;
        return false;
    }
    --f.count;
    return true;
}

void* MemoryManager::reference_object(std::shared_ptr<KernelObject> object) {
    void* key = object.get();
    std::lock_guard lock(objects_mutex_);
    // Keyed by the raw pointer, which is what callers pass back to dereference_object.
    referenced_.emplace(key, std::move(object));
    return key;
}

bool MemoryManager::dereference_object(void* object) {
    std::shared_ptr<KernelObject> last;  // may be destroyed outside the lock
    // The guard is made after `last`, so it is destroyed first and the object's own destruction
    // runs once the lock is free.
    std::lock_guard lock(objects_mutex_);
    auto it = referenced_.find(object);
    if (it == referenced_.end()) return false;
    last = std::move(it->second);
    referenced_.erase(it);
    return true;
}

void MemoryManager::register_mdl(const void* mdl) {
    std::lock_guard lock(count_mutex_);
    mdls_.insert(mdl);
}

bool MemoryManager::unregister_mdl(const void* mdl) {
    std::lock_guard lock(count_mutex_);
    // True only when the MDL was registered.
    return mdls_.erase(mdl) != 0;
}

bool MemoryManager::is_mdl(const void* mdl) const {
    std::lock_guard lock(count_mutex_);
    return mdls_.count(mdl) != 0;
}

void MemoryManager::count_locked(int delta) {
    std::lock_guard lock(count_mutex_);
    // Callers pass positive and negative deltas; outstanding reports any nonzero total.
    locked_ += delta;
}

std::vector<std::string> MemoryManager::outstanding() const {
    std::vector<std::string> lines;
    char line[160];
    {
        // The three locks are taken one after another, never held together.
        std::shared_lock lock(blocks_mutex_);
        for (const auto& [start, block] : blocks_) {
            char tag[5] = {};
            // The tag's bytes are shown lowest first, with unprintable ones as '.'.
            for (int i = 0; i < 4; ++i) {
                char c = static_cast<char>((block.tag >> (8 * i)) & 0xFF);
                tag[i] = c >= 0x20 && c < 0x7F ? c : '.';
            }
            // The address reported is that of the block's first frame.
            uint64_t physical = uint64_t{block.frames[0]} << kPageShift;
            if (block.kind == BlockKind::paged_pool || block.kind == BlockKind::nonpaged_pool)
                std::snprintf(line, sizeof line, "%s '%s' %zu bytes at physical 0x%llX", block_name(block.kind),
                              tag, block.bytes, static_cast<unsigned long long>(physical));
            else
                std::snprintf(line, sizeof line, "%s %zu bytes at physical 0x%llX", block_name(block.kind),
                              block.bytes, static_cast<unsigned long long>(physical));
            lines.emplace_back(line);
        }
    }
    {
        std::lock_guard lock(count_mutex_);
        if (!mdls_.empty()) {
            std::snprintf(line, sizeof line, "%zu MDL(s) not freed", mdls_.size());
            lines.emplace_back(line);
        }
        if (locked_ != 0) {
            std::snprintf(line, sizeof line, "%ld MDL(s) with pages still locked", locked_);
            lines.emplace_back(line);
        }
    }
    {
        std::lock_guard lock(objects_mutex_);
        if (!referenced_.empty()) {
            std::snprintf(line, sizeof line, "%zu object reference(s) not dropped", referenced_.size());
            lines.emplace_back(line);
        }
    }
    return lines;
}

}  // namespace platform
