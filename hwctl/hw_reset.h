// Hardware reset of a board: the Reset register with the default register tables, and the
// secondary bus reset through the board's on-board bridge.
#pragma once

#include <cstdint>

struct per_device;

// hw_run_state
constexpr uint32_t HALT = 1;  // write the reset value and leave the board held in reset
constexpr uint32_t RUN = 2;   // pulse the reset and initialise the board
// hw_interrupt_state
constexpr uint32_t ENABLE = 1;   // enable the sources of KX7350_INT_MASK_DEFAULT
constexpr uint32_t DISABLE = 2;  // any value but ENABLE leaves interrupts off
// hw_memory_state
constexpr uint32_t HARD = 1;  // KX7350_RESET_HARD
constexpr uint32_t SOFT = 2;  // any value but HARD: KX7350_RESET_SOFT

// Default register tables, written in order by every RUN reset that finds the board answering;
// each ends with a row whose offset is KX7350_HW_RESET_TABLE_END (not written).
constexpr uint32_t KX7350_HW_RESET_TABLE_END = 0xFFFF;
struct hw_reset_row32 {
    uint32_t offset;
    uint32_t value;  // one 32-bit write
};
struct hw_reset_row64 {
    uint32_t offset;
    uint64_t value;  // one 64-bit write, low half first
};
constexpr uint32_t KX7350_HW_RESET_TABLE_A_ROWS = 67;  // 66 rows and the end row
constexpr uint32_t KX7350_HW_RESET_TABLE_B_ROWS = 59;  // 58 rows and the end row
extern const hw_reset_row32 hw_reset_table_a[KX7350_HW_RESET_TABLE_A_ROWS];
extern const hw_reset_row64 hw_reset_table_b[KX7350_HW_RESET_TABLE_B_ROWS];

// Drives Reset and, for RUN, initialises the board's registers; the only routine that decides
// whether a board is alive (per_device.hardware_dead). Each call counts one in
// per_device.board_resets: the board's engines, the render engine's operation included, stop. Answers 0, KX7350_DR_ERR_HW_DEAD when
// HwStatus reads all ones, or KX7350_DR_ERR_BAD_ARG for a bad hw_run_state. Takes only
// per_host.bus_reset_mutex, so that it never meets a pulse of a bridge's secondary bus.
int kx7350_hw_reset(per_device* pdev, uint32_t per_open_index, uint32_t hw_run_state, uint32_t hw_interrupt_state,
                    uint32_t hw_memory_state);

// Resets the board's PCI bus segment through its bridge, saving the board's configuration
// space before and restoring it after; every other function behind the bridge gets its own
// back, and every other board there the driver's full reset (hwctl/bus_pulse.h). Does nothing
// when no bridge is known. Answers 0.
int kx7350_hw_bus_reset(per_device* pdev, uint32_t per_open_index);
