// Bit routines shared by the board-memory manager, the array addressing and the transfers: set
// bits, bit length, the next power of two, and the packed (x, y, z) coordinate of the array
// registers. Pure functions: no state, no lock, no trace line.
#pragma once

#include <cstdint>

// Number of 1 bits among the n lowest bits of value (all 32 when n is above 32).
int32_t kx7350_bits_set_count(uint32_t value, uint32_t n);
// Significant bits of value: 0 for 0, else the index of the highest set bit + 1.
uint32_t kx7350_bit_length(uint32_t value);
// Smallest power of two not below value: 1 for 0, 0 for every value above 0x80000000 (32-bit
// arithmetic).
uint32_t kx7350_round_up_power_of_2(uint32_t value);
// x in bits 0-15, y in bits 16-31, z in bits 32-47 of three consecutive s32; each cut to its low
// 16 bits, nothing validated.
uint64_t kx7350_xyz_pack(const int32_t* xyz);
// The array registers hold extent - 1 in each 16-bit field: the largest extent they describe.
constexpr uint32_t KX7350_HWMEM_MAX_EXTENT = 65536;
