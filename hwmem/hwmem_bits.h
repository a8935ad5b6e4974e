// Small pure bit routines shared by board memory, rendering and transfers, and the packing of an
// (x, y, z) triple into the 64-bit coordinate format of the board's array registers. No state,
// no lock, no trace lines.
#pragma once

#include <cstdint>

// Number of 1 bits among the n lowest bits of value (n above 32 counts all 32).
int32_t kx7350_bits_set_count(uint32_t value, uint32_t n);
// Number of significant bits: 0 for 0, else the index of the highest set bit + 1.
uint32_t kx7350_bit_length(uint32_t value);
// Smallest power of two not below value; 1 for 0, and 0 for every value above 0x80000000.
uint32_t kx7350_round_up_power_of_2(uint32_t value);
// Packs three consecutive signed words x, y, z: x in bits 0-15, y in 16-31, z in 32-47. Each is
// cut to its low 16 bits; extents are stored as extent - 1, so one field covers up to 65,536.
uint64_t kx7350_xyz_pack(const int32_t* xyz);
