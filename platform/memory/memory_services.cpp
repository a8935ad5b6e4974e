// Pools, contiguous memory, physical addresses, client memory, the exception guard and MDLs.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/kernel/executive.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/memory.h"
#include "platform/machine.h"
#include "platform/process_impl.h"
#include "address_space.h"
#include "memory_manager.h"
#include "page_lock_gate.h"

using platform::AddressSpace;
using platform::HostMemory;
using platform::kPageShift;
using platform::kPageSize;
using platform::MemoryManager;

namespace {

// Bug-check codes passed to KeBugCheckEx. The second parameter of each call below tells the call
// sites apart: 0 and 1 for the pool frees, 0 to 6 for MDL misuse.
constexpr uint32_t kBadPoolCaller = 0xC2;
constexpr uint32_t kMdlMisuse = 0x4E;
constexpr uint32_t kUnhandledException = 0x1E;

// A status raised by a service, on its way to the nearest guard.
struct RaisedStatus {
    NTSTATUS status;
};

// Number of KeRunGuarded calls active on this thread. ExRaiseStatus throws only when it is above
// zero, so a raise with no guard becomes a bug check instead of an uncaught C++ exception.
thread_local int t_guard_depth = 0;

MemoryManager& memory() { return *platform::current_kernel().memory; }

// The current process's address space, or nullptr for a thread of no process.
AddressSpace* current_space() {
    platform::Process* process = platform::current_process();
    return process ? &process->impl().space : nullptr;
}

// Bytes are compared with the room left below MM_USER_PROBE_ADDRESS rather than forming address +
// bytes, which could wrap. Zero bytes pass for any address below the limit.
bool in_user_space(uintptr_t address, uint64_t bytes) {
    return address < MM_USER_PROBE_ADDRESS && bytes <= MM_USER_PROBE_ADDRESS - address;
}

// With 4 KB pages, address 0x1FF0 and 0x20 bytes give first 1 and last (0x2010 + 0xFFF) >> 12 = 3,
// so 2 pages. Zero bytes at a page boundary give 0.
uint32_t pages_spanned(uintptr_t address, uint64_t bytes) {
    uint64_t first = address >> kPageShift;
    uint64_t last = (address + bytes + kPageSize - 1) >> kPageShift;
    return static_cast<uint32_t>(last - first);
}

}  // namespace

// ---- Pools and contiguous memory ----

void* ExAllocatePoolWithTag(POOL_TYPE type, std::size_t bytes, uint32_t tag) {
    // Only PagedPool selects the paged pool; every other POOL_TYPE goes to the nonpaged pool.
    return memory().allocate_pool(type == PagedPool, bytes, tag);
}

void ExFreePool(void* block) {
    MemoryManager& m = memory();
    // The pointer carries no pool type, so both pools are tried in turn. A pointer found in
    // neither, such as a contiguous block or one already freed, bug-checks with parameter 0.
    if (!m.free_block(block, MemoryManager::BlockKind::paged_pool) &&
        !m.free_block(block, MemoryManager::BlockKind::nonpaged_pool))
        KeBugCheckEx(kBadPoolCaller, reinterpret_cast<uintptr_t>(block), 0, 0, 0);
}

void* MmAllocateContiguousMemory(std::size_t bytes, PHYSICAL_ADDRESS highest_acceptable) {
    // The highest acceptable address is inclusive and the allocator's limit exclusive, so 0xFFFFFF
    // becomes a limit of 0x1000000. A negative value is refused before the conversion to unsigned
    // could turn it into a huge limit.
    if (highest_acceptable.QuadPart < 0) return nullptr;
    uint64_t limit = static_cast<uint64_t>(highest_acceptable.QuadPart) + 1;
    return memory().allocate_contiguous(bytes, limit);
}

void MmFreeContiguousMemory(void* block) {
    if (!memory().free_block(block, MemoryManager::BlockKind::contiguous))
        KeBugCheckEx(kBadPoolCaller, reinterpret_cast<uintptr_t>(block), 1, 0, 0);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(void* address) {
    PHYSICAL_ADDRESS result;
    result.QuadPart = 0;
    uint64_t physical = 0;
    auto value = reinterpret_cast<uintptr_t>(address);
    // Kernel addresses are tried first; only after that fails is the current process's address
    // space asked. An address found in neither yields physical 0.
    if (memory().kernel_physical(address, &physical)) {
        result.QuadPart = static_cast<int64_t>(physical);
    } else if (AddressSpace* space = current_space(); space && in_user_space(value, 1)) {
        AddressSpace::PageInfo page = space->query(value);
        if (page.mapped) result.QuadPart = static_cast<int64_t>(page.physical);
    }
    return result;
}

// ---- Exceptions and client memory ----

void ExRaiseStatus(NTSTATUS status) {
    // The raised status becomes the bug check's first parameter.
    if (t_guard_depth == 0) KeBugCheckEx(kUnhandledException, static_cast<uint32_t>(status), 0, 0, 0);
    // Unwinds to the innermost KeRunGuarded on this thread, which returns the status.
    throw RaisedStatus{status};
}

// Returns STATUS_SUCCESS, or the status of the first ExRaiseStatus reached inside body. Nested
// guards raise the depth in turn.
NTSTATUS KeRunGuarded(void (*body)(void* context), void* context) {
    ++t_guard_depth;
    NTSTATUS status = STATUS_SUCCESS;
    try {
        body(context);
    } catch (const RaisedStatus& raised) {
        status = raised.status;
    }
    --t_guard_depth;
    return status;
}

void MmReadUserMemory(void* to, uintptr_t user_address, std::size_t bytes) {
    // A zero-length copy succeeds even with no process or an invalid address.
    if (bytes == 0) return;
    AddressSpace* space = current_space();
    if (!space || !in_user_space(user_address, bytes) || !space->read(user_address, to, bytes))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

void MmWriteUserMemory(uintptr_t user_address, const void* from, std::size_t bytes) {
    if (bytes == 0) return;
    AddressSpace* space = current_space();
    if (!space || !in_user_space(user_address, bytes) || !space->write(user_address, from, bytes))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

// ---- MDLs ----

MDL* IoAllocateMdl(void* virtual_address, uint32_t length, BOOLEAN, BOOLEAN, void*) {
    MemoryManager& m = memory();
    // The short-circuit means a zero length returns nullptr without consuming an injected failure.
    if (length == 0 || m.injected_failure(platform::Allocator::mdl)) return nullptr;
    auto start = reinterpret_cast<uintptr_t>(virtual_address);
    uint32_t pages = pages_spanned(start, length);
    // The PFN array follows the header, with one entry per page spanned, so it has room for every
    // frame MmProbeAndLockPages fills in. calloc leaves Process, MappedSystemVa and the array
    // zeroed.
    std::size_t size = sizeof(MDL) + std::size_t{pages} * sizeof(PFN_NUMBER);
    auto* mdl = static_cast<MDL*>(std::calloc(1, size));
    if (!mdl) return nullptr;
    mdl->Size = static_cast<uint32_t>(size);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    // StartVa is page-aligned and ByteOffset keeps the rest: with 4 KB pages, 0x12345 gives
    // 0x12000 and 0x345.
    mdl->StartVa = reinterpret_cast<void*>(start & ~(kPageSize - 1));
    mdl->ByteOffset = static_cast<uint32_t>(start & (kPageSize - 1));
    mdl->ByteCount = length;
    // Registration lets the other MDL services reject pointers that were not made here.
    m.register_mdl(mdl);
    return mdl;
}

void IoFreeMdl(MDL* mdl) {
    // The check runs before free, so an unregistered or twice-freed MDL bug-checks instead of
    // reaching free.
    if (!memory().unregister_mdl(mdl)) KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 0, 0, 0);
    std::free(mdl);
}

void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE access_mode, LOCK_OPERATION operation) {
    MemoryManager& m = memory();
    if (!m.is_mdl(mdl) || (mdl->MdlFlags & MDL_PAGES_LOCKED))
        KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 1, 0, 0);
    auto start = reinterpret_cast<uintptr_t>(mdl->StartVa);
    uint32_t pages = pages_spanned(start + mdl->ByteOffset, mdl->ByteCount);
    // Every operation other than IoReadAccess counts as a write.
    bool for_write = operation != IoReadAccess;
    std::vector<uint64_t> physicals(pages);
    void* process = nullptr;

    bool kernel_range = access_mode == KernelMode && m.is_kernel_address(mdl->StartVa);
    if (kernel_range) {
        // All pages are translated before any frame is referenced, so a page outside kernel memory
        // raises with no references taken.
        for (uint32_t i = 0; i < pages; ++i) {
            uint64_t physical;
            if (!m.kernel_physical(reinterpret_cast<void*>(start + uint64_t{i} * kPageSize), &physical))
                ExRaiseStatus(STATUS_ACCESS_VIOLATION);
            physicals[i] = physical;
        }
        // One reference per frame; MmUnlockPages passes the same frames to release_frames.
        for (uint64_t physical : physicals) m.ram().reference(static_cast<uint32_t>(physical >> kPageShift));
    } else {
        // When a test's gate is set for this start address, the thread waits here before the pages
        // are looked at.
        platform::PageLockGate::arrive(start + mdl->ByteOffset);
        AddressSpace* space = current_space();
        // The range check covers whole pages from the page-aligned start; pin fills `physicals`
        // with one address per page.
        if (!space || !in_user_space(start, uint64_t{pages} * kPageSize) ||
            !space->pin(start, pages, for_write, physicals.data()))
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        process = platform::current_process();
    }
    PFN_NUMBER* frames = MmGetMdlPfnArray(mdl);
    for (uint32_t i = 0; i < pages; ++i) frames[i] = static_cast<PFN_NUMBER>(physicals[i] >> kPageShift);
    mdl->Process = process;
    // A kernel range is already addressable at its own address, so that address becomes
    // MappedSystemVa without MDL_MAPPED_TO_SYSTEM_VA. Client pages get a system address only from
    // MmMapLockedPages.
    mdl->MappedSystemVa = kernel_range ? MmGetMdlVirtualAddress(mdl) : nullptr;
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (for_write) mdl->MdlFlags |= MDL_WRITE_OPERATION;
    m.count_locked(1);
}

void MmUnlockPages(MDL* mdl) {
    MemoryManager& m = memory();
    // An MDL that still has a kernel mapping cannot be unlocked (parameter 2), so
    // MmUnmapLockedPages must come first.
    if (!m.is_mdl(mdl) || !(mdl->MdlFlags & MDL_PAGES_LOCKED) || (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA))
        KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 2, 0, 0);
    uint32_t pages = pages_spanned(reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset, mdl->ByteCount);
    HostMemory& ram = m.ram();
    ram.release_frames(MmGetMdlPfnArray(mdl), pages);
    mdl->MdlFlags &= static_cast<uint16_t>(~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION));
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    m.count_locked(-1);
}

void* MmMapLockedPages(MDL* mdl, KPROCESSOR_MODE access_mode) {
    MemoryManager& m = memory();
    if (!m.is_mdl(mdl) || !(mdl->MdlFlags & MDL_PAGES_LOCKED))
        KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 3, 0, 0);
    uint32_t pages = pages_spanned(reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset, mdl->ByteCount);
    PFN_NUMBER* frames = MmGetMdlPfnArray(mdl);
    // A client mapping raises STATUS_INSUFFICIENT_RESOURCES on failure, while a kernel mapping
    // returns nullptr.
    if (access_mode == UserMode) {
        AddressSpace* space = current_space();
        if (!space || m.injected_failure(platform::Allocator::user_mapping))
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        std::vector<uint64_t> physicals(pages);
        for (uint32_t i = 0; i < pages; ++i) physicals[i] = uint64_t{frames[i]} << kPageShift;
        // The MDL is passed with the region, and MmUnmapLockedPages names the same MDL when it
        // unmaps.
        uint32_t base = space->map(AddressSpace::RegionKind::locked_pages, physicals.data(), pages, true, true, mdl);
        if (base == 0) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        // The region starts on a page, so adding ByteOffset points at the MDL's first byte.
        return reinterpret_cast<void*>(uintptr_t{base} + mdl->ByteOffset);
    }
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) return nullptr;  // one kernel mapping at a time
    // Kernel mappings are made only of RAM frames; a frame outside RAM returns nullptr before
    // anything is mapped.
    for (uint32_t i = 0; i < pages; ++i)
        if (!m.ram().contains(uint64_t{frames[i]} << kPageShift, kPageSize)) return nullptr;
    void* base = m.map_frames(frames, pages);
    if (!base) return nullptr;
    mdl->MappedSystemVa = static_cast<uint8_t*>(base) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(void* base_address, MDL* mdl) {
    MemoryManager& m = memory();
    if (!m.is_mdl(mdl)) KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 4, 0, 0);
    auto value = reinterpret_cast<uintptr_t>(base_address);
    // The caller passes the address returned by MmMapLockedPages, which includes ByteOffset; the
    // block or region starts on the page below it.
    uintptr_t page = value & ~(kPageSize - 1);
    // Only the MDL's current kernel mapping frees a block (parameter 5 if none is found). Any
    // other address is taken as a client mapping in the current process (parameter 6 if none is
    // found).
    if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && base_address == mdl->MappedSystemVa) {
        if (!m.free_block(reinterpret_cast<void*>(page), MemoryManager::BlockKind::mapped_frames))
            KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 5, value, 0);
        mdl->MdlFlags &= static_cast<uint16_t>(~MDL_MAPPED_TO_SYSTEM_VA);
        mdl->MappedSystemVa = nullptr;
        return;
    }
    AddressSpace* space = current_space();
    if (!space || !in_user_space(value, 1) ||
        !space->unmap(static_cast<uint32_t>(page), AddressSpace::RegionKind::locked_pages, mdl))
        KeBugCheckEx(kMdlMisuse, reinterpret_cast<uintptr_t>(mdl), 6, value, 0);
}
