// The machine's parts; internal to the platform.
#pragma once

#include <mutex>
#include <vector>

#include "kernel/kernel_state.h"
#include "memory/memory_manager.h"
#include "machine.h"

namespace platform {

struct Machine::Impl {
    explicit Impl(MachineConfig config);
    ~Impl();

    MachineConfig config;
    bool owns_root = false;
    std::unique_ptr<Kernel> kernel;
    // Host memory, the physical address decoder (memory->physical()) and kernel allocations.
    std::unique_ptr<MemoryManager> memory;
    // Client processes, alive until the machine goes.
    std::mutex processes_mutex;
    std::vector<std::unique_ptr<Process>> processes;
    uint32_t next_process_id = 1;
};

}  // namespace platform
