// A machine whose test thread is a kernel thread, with one or more zero-filled boards that are
// set up as attach leaves them (locks, board number, board-table entry) and carry the values
// start reads from the hardware before it initialises the board's tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../core/core_machine.h"
#include "core/data_structure_init.h"
#include "core/records.h"

namespace kx7350_test {

struct BoardValues {
    uint32_t memory_mb = 64;
    uint32_t window_mb = 64;
    uint8_t pci_revision = 2;
    uint16_t subsystem_id = 0;
};

struct InitMachine : CoreMachine {
    explicit InitMachine(platform::MachineConfig config = {}) : CoreMachine(std::move(config)) {}

    // A test that stops early still gives the boards' pool blocks back.
    ~InitMachine() {
        for (auto& board : boards) kx7350_driver_data_structure_cleanup(board.get());
    }

    // A board as attach and the first start steps leave it.
    per_device* attach(uint32_t index, BoardValues values = {}) {
        boards.push_back(zeroed_board(index));
        per_device* board = boards.back().get();
        kx7350_per_device_lock_init(board);
        kx7350_per_open_lock_init(board);
        kx7350_host()->board_table[index] = board;
        board->memory_size = values.memory_mb;
        board->bar0_size_mb = values.window_mb;
        board->pci_revision = values.pci_revision;
        board->pci_subsystem_id = values.subsystem_id;
        return board;
    }

    std::vector<std::unique_ptr<per_device>> boards;
};

}  // namespace kx7350_test
