// A machine with one board whose record has its register window mapped the way board start
// maps it, and the PCI positions of the board and its bridge filled in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "../core/core_machine.h"
#include "core/records.h"
#include "hwctl/registers.h"
#include "platform/board/board_model.h"
#include "platform/kernel/hal.h"

namespace kx7350_test {

inline platform::MachineConfig hwctl_board_config(double stall_scale) {
    platform::MachineConfig config;
    config.boards.push_back(platform::BoardConfig{});
    config.stall_scale = stall_scale;
    return config;
}

struct HwctlBoard : CoreMachine {
    // Busy stalls shortened: the bus reset stalls for more than half a second.
    explicit HwctlBoard(double stall_scale = 0.001)
        : CoreMachine(hwctl_board_config(stall_scale)), record(zeroed_board(0)) {
        PHYSICAL_ADDRESS window;
        window.QuadPart = static_cast<int64_t>(board().register_window_address());
        record->hw_mapping.register_kva =
            static_cast<uint8_t*>(MmMapIoSpace(window, KX7350_REGISTER_WINDOW_SIZE, MmNonCached));
        // The firmware's layout: the board's bridge at bus 0 device 2, the ASIC at bus 1 device 0.
        record->pci_bus = 1;
        record->pci_slot = 0;
        record->bridge_bus = 0;
        record->bridge_slot = 2;
    }

    ~HwctlBoard() { MmUnmapIoSpace(record->hw_mapping.register_kva, KX7350_REGISTER_WINDOW_SIZE); }

    per_device* pdev() { return record.get(); }
    platform::BoardModel& board() { return machine.board(0); }
    uint32_t reg(uint32_t offset) { return board().register_value(offset); }

    std::unique_ptr<per_device> record;
};

inline uint32_t config_dword(uint32_t bus, uint32_t slot, uint32_t offset) {
    uint32_t value = 0xFFFFFFFF;
    HalGetBusDataByOffset(PCIConfiguration, bus, slot, &value, offset, 4);
    return value;
}

}  // namespace kx7350_test
