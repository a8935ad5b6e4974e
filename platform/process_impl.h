// A client process's parts; internal to the platform.
#pragma once

#include <cstdint>

#include "machine.h"
#include "memory/address_space.h"

namespace platform {

struct Process::Impl {
    Impl(Machine& machine, uint32_t id);

    Machine& machine;
    uint32_t id;
    MemoryManager& memory;
    AddressSpace space;
};

}  // namespace platform
