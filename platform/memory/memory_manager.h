// The memory manager of one machine: host RAM with its frame allocator, the physical address
// decoder, the kernel's allocations (pools, contiguous memory, kernel mappings of frames), the
// "\Device\PhysicalMemory" section, failure injection and the accounting behind the leak report.
//
// Kernel allocations are native pointers into kernel mappings of RAM. A block whose frames are
// adjacent is addressed through the direct map and costs no mapping of its own; a block of
// scattered frames gets a range of its own with one host mapping per run of adjacent frames
// (the host allows about 65,000 mappings per process).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel_state.h"
#include "host_memory.h"
#include "memory_settings.h"
#include "physical_space.h"

namespace platform {

class MemoryManager {
public:
    MemoryManager(uint64_t ram_bytes, FramePlacement placement);
    ~MemoryManager();
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    HostMemory& ram() { return ram_; }
    PhysicalSpace& physical() { return physical_; }

    // ---- Kernel allocations; nullptr when out of memory or made to fail ----
    enum class BlockKind { paged_pool, nonpaged_pool, contiguous, mapped_frames };
    void* allocate_pool(bool paged, std::size_t bytes, uint32_t tag);
    // Contiguous frames that all lie below `limit` (a physical address).
    void* allocate_contiguous(std::size_t bytes, uint64_t limit);
    // Kernel mapping of frames owned by someone else (each gets one more reference).
    void* map_frames(const uint32_t* frames, uint32_t count);
    // Releases a block of the given kind that starts at `pointer`; false when there is none.
    bool free_block(void* pointer, BlockKind kind);

    // Physical address of a kernel address inside RAM's direct map or a kernel block.
    bool kernel_physical(const void* pointer, uint64_t* physical) const;
    bool is_kernel_address(const void* pointer) const;

    // ---- Failure injection: after `after` successes, the next `count` calls fail ----
    void fail_allocations(Allocator allocator, unsigned count, unsigned after);
    // Consumes one call of `allocator`; true when it is to fail.
    bool injected_failure(Allocator allocator);

    // ---- Objects referenced by pointer (ObReferenceObjectByHandle), alive until dereferenced ----
    void* reference_object(std::shared_ptr<KernelObject> object);
    bool dereference_object(void* object);

    // ---- Accounting ----
    void register_mdl(const void* mdl);
    bool unregister_mdl(const void* mdl);  // false: not an MDL of this machine
    bool is_mdl(const void* mdl) const;
    void count_locked(int delta);          // MDLs whose pages are locked
    // One line per kernel block still allocated, plus the MDLs, locked MDLs and object
    // references still outstanding; empty when the kernel holds nothing.
    std::vector<std::string> outstanding() const;

private:
    struct Block {
        BlockKind kind;
        std::size_t bytes;
        uint32_t tag;
        uint32_t pages;
        bool own_range;                // mapped on a range of its own, not the direct map
        std::vector<uint32_t> frames;
    };
    void* place(std::vector<uint32_t> frames, Block block);

    HostMemory ram_;
    PhysicalSpace physical_;

    mutable std::shared_mutex blocks_mutex_;
    std::map<uintptr_t, Block> blocks_;   // by start address
    // Every block made so far lies in [blocks_from_, blocks_to_): an address outside (a client's,
    // asked about page by page when its pages are locked) is told apart without the lock.
    std::atomic<uintptr_t> blocks_from_{UINTPTR_MAX};
    std::atomic<uintptr_t> blocks_to_{0};

    std::mutex failure_mutex_;
    struct Failure {
        unsigned after = 0;
        unsigned count = 0;
    } failures_[kAllocatorCount];

    mutable std::mutex objects_mutex_;
    std::multimap<void*, std::shared_ptr<KernelObject>> referenced_;

    mutable std::mutex count_mutex_;
    std::set<const void*> mdls_;
    long locked_ = 0;
};

}  // namespace platform
