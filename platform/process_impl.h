// A client process's parts; internal to the platform.
#pragma once

#include <atomic>
#include <cstdint>

#include "machine.h"
#include "memory/address_space.h"

namespace platform {

struct HandleTable;

struct Process::Impl {
    Impl(Machine& machine, uint32_t id);

    Machine& machine;
    uint32_t id;
    MemoryManager& memory;
    AddressSpace space;
    // The I/O manager's table of this process's handles, once it has opened something: found
    // without the manager's lock.
    std::atomic<HandleTable*> handles{nullptr};
};

}  // namespace platform
