// A machine whose test thread is a kernel thread, with the trace log ready as driver entry
// leaves it (default file name, driver-wide locks set up).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "platform/machine.h"
#include "tests/support/trace_log.h"

namespace kx7350_test {

struct CoreMachine {
    explicit CoreMachine(platform::MachineConfig config = {}) : machine(std::move(config)), thread(machine) {
        kx7350_log_file_name_default();
        kx7350_per_host_lock_init();
    }

    std::string log() const { return machine.read_file(kLogFile); }

    platform::Machine machine;
    platform::Machine::KernelThread thread;
};

// A zeroed board record, as attach receives its device extension.
inline std::unique_ptr<per_device> zeroed_board(uint32_t index) {
    auto board = std::make_unique<per_device>();
    board->per_device_index = index;
    return board;
}

}  // namespace kx7350_test
