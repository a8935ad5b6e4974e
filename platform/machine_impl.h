// The machine's parts; internal to the platform.
#pragma once

#include "kernel/kernel_state.h"
#include "machine.h"

namespace platform {

struct Machine::Impl {
    explicit Impl(MachineConfig config);
    ~Impl();

    MachineConfig config;
    bool owns_root = false;
    std::unique_ptr<Kernel> kernel;
};

}  // namespace platform
