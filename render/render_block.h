// The driver's own words in a render block: the lookup-table loads with their fence on
// Scratch7, and the loads of the buffer set's array registers.
#pragma once

#include <cstdint>

#include "hwctl/registers.h"

constexpr uint32_t KX7350_RENDER_BASE_WORDS = 75;  // budget of the driver's own words
constexpr uint32_t KX7350_RENDER_OP_LUT_LOAD = 0x4F000000;
constexpr uint32_t KX7350_RENDER_LUT_ENTRIES_MAX = 4096;

// LoadReg Scratch7 (one data word follows: 0).
constexpr uint64_t KX7350_RENDER_SCRATCH7_LOAD = 0x4000000000001248ull;
// LoadReg AddressOperand and RenderOperation (two data words: the table's address, the operation).
constexpr uint64_t KX7350_RENDER_LUT_LOAD = 0x4000000000011990ull;

// The operation that loads table `table` with `entries` (1 to 4096) entries.
constexpr uint32_t kx7350_render_lut_operation(uint32_t table, uint32_t entries) {
    return KX7350_RENDER_OP_LUT_LOAD | (table << 20) | ((entries - 1) & 0xFFF);
}
// SyncReg Scratch7 GE n: the queue goes on once n table loads have finished.
constexpr uint64_t kx7350_render_lut_wait(uint32_t n) {
    return uint64_t{0x30000000u | (n >> 16)} << 32 | ((n << 16) | 0x4248u);
}
// LoadReg of the six array registers from `first` (six data words follow).
constexpr uint64_t kx7350_render_array_load(uint32_t first) { return uint64_t{0x40000000} << 32 | (0x3F000u | first); }

// The first array register of each buffer of the set: Volume, Image0, Image1, Depth0, Depth1.
inline constexpr uint32_t kx7350_render_array_first[5] = {VolumeArrayBase, Image0ArrayBase, Image1ArrayBase,
                                                          Depth0ArrayBase, Depth1ArrayBase};

// The six array registers of a position the request leaves empty: a one-byte array whose range
// box is empty on every axis (RangeMin above RangeMax), so that no operation reaches board
// memory through it, whatever an earlier block or on-board copy loaded there.
inline constexpr uint64_t kx7350_render_no_array[6] = {0, 0, 0, 0, 0x0000FFFFFFFFFFFFull, 0};

// The operation that copies the Volume array into Image0 over the view-frustum range.
constexpr uint32_t KX7350_RENDER_OP_COPY_VOLUME = 0x1F550000;
