// Settings of the machine's memory that tests choose: frame placement and the allocators whose
// failure can be injected. Part of the client-facing API (see machine.h).
#pragma once

#include <cstdint>

namespace platform {

// Where the frame allocator places the pages of a request that need not be contiguous.
enum class FramePlacement {
    adjacent,   // lowest free frames, ascending: neighbouring pages are usually adjacent
    scattered,  // highest free frames, descending: no two neighbouring pages are adjacent
                // (one host mapping per page: meant for small buffers)
};

// The allocators (and the few other services) a test can make fail (Machine::fail_allocations).
enum class Allocator {
    paged_pool,      // ExAllocatePoolWithTag(PagedPool, ...)
    nonpaged_pool,   // ExAllocatePoolWithTag(NonPagedPool, ...)
    contiguous,      // MmAllocateContiguousMemory
    mdl,             // IoAllocateMdl
    user_mapping,    // MmMapLockedPages and ZwMapViewOfSection into a process
    kernel_mapping,  // MmMapLockedPages into kernel space
    section_open,    // ZwOpenSection
    object_reference,  // ObReferenceObjectByHandle
    io_space,          // MmMapIoSpace (device windows and RAM alike)
    system_thread,     // PsCreateSystemThread: STATUS_INSUFFICIENT_RESOURCES
    interrupt_connection,  // IoConnectInterrupt: STATUS_INSUFFICIENT_RESOURCES
    vga_plane,             // MmMapIoSpace of the VGA plane (counted apart from io_space)
};
constexpr int kAllocatorCount = 12;

// The VGA plane: the legacy graphics window at physical 0xA0000 to 0xBFFFF. Its frames are kept
// out of the RAM allocator; MmMapIoSpace maps them as a device window.
constexpr uint64_t kVgaPlaneAddress = 0xA0000;
constexpr uint64_t kVgaPlaneBytes = 0x20000;

}  // namespace platform
