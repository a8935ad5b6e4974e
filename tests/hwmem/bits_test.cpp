// Bit routines and coordinate packing.
#include <gtest/gtest.h>

#include "hwmem/hwmem_bits.h"

namespace {

// n above 32 counts all 32 bits, and n = 31 drops bit 31 of 0x80000001. 0xBB8 has 3 + 3 + 1 = 7
// bits set.
TEST(HwmemBits, SetBitsAmongTheLowestN) {
    struct Case {
        uint32_t value, n;
        int32_t count;
    } cases[] = {{0x00010000, 16, 0}, {0x00010000, 32, 1}, {0xFFFFFFFF, 0, 0}, {0xFFFFFFFF, 40, 32},
                 {0x00000400, 32, 1}, {0x00000BB8, 32, 7}, {0x80000001, 31, 1}, {0, 32, 0}};
    for (const Case& c : cases) EXPECT_EQ(kx7350_bits_set_count(c.value, c.n), c.count) << std::hex << c.value << " " << c.n;
}

// Bit length is the index of the highest set bit plus one: 1024 gives 11. Rounding of 1025 goes up
// to 2048.
TEST(HwmemBits, BitLengthAndNextPowerOfTwo) {
    struct Case {
        uint32_t value, length, power;
    } cases[] = {{0, 0, 1},          {1, 1, 1},          {2, 2, 2},
                 {3, 2, 4},          {5, 3, 8},          {1024, 11, 1024},
                 {1025, 11, 2048},   {0x80000000, 32, 0x80000000}, {0x80000001, 32, 0},
                 {0xFFFFFFFF, 32, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(kx7350_bit_length(c.value), c.length) << std::hex << c.value;
        EXPECT_EQ(kx7350_round_up_power_of_2(c.value), c.power) << std::hex << c.value;
    }
}

TEST(HwmemBits, CoordinatesPackIntoSixteenBitFields) {
    const int32_t small[3] = {63, 31, 15};
    EXPECT_EQ(kx7350_xyz_pack(small), 0x0000000F001F003Full);
    // Each field cut to its low 16 bits: nothing spills into a neighbour or bits 48-63.
    const int32_t cut[3] = {-1, 0, 0x12345};
    EXPECT_EQ(kx7350_xyz_pack(cut), 0x000023450000FFFFull);
    // Three -1 values fill the low 48 bits exactly, leaving bits 48-63 clear.
    const int32_t all[3] = {-1, -1, -1};
    EXPECT_EQ(kx7350_xyz_pack(all), 0x0000FFFFFFFFFFFFull);
}

}  // namespace
