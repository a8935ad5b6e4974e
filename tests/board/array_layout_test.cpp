// Where the board finds array elements: one layout for DMA, portals and on-board copies.
#include <gtest/gtest.h>

#include "platform/board/array_layout.h"

namespace {

using platform::ArrayLayout;
using platform::ArrayRegisters;
using platform::Triple;

constexpr uint64_t pack(uint64_t x, uint64_t y, uint64_t z) { return z << 32 | y << 16 | x; }

struct ElementCase {
    const char* name;
    ArrayRegisters registers;
    Triple position;
    bool inside;
    uint64_t address;
    int64_t adjacent;
};

class ArrayElements : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ArrayElements, LieLinearlyXFastest) {
    const ElementCase& c = GetParam();
    ArrayLayout layout(c.registers);
    uint64_t address = 0;
    int64_t adjacent = 0;
    ASSERT_EQ(layout.element(c.position, &address, &adjacent), c.inside);
    if (!c.inside) return;
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(adjacent, c.adjacent);
}

// 64 x 32 x 16 elements of 2 bytes at 0x100000.
constexpr ArrayRegisters kVolume{0x100000, pack(63, 31, 15), 0, 0x21, 0, pack(63, 31, 15)};

INSTANTIATE_TEST_SUITE_P(
    Cases, ArrayElements,
    ::testing::Values(
        ElementCase{"origin", kVolume, {0, 0, 0}, true, 0x100000, 64},
        ElementCase{"inner", kVolume, {3, 2, 1}, true, 0x100000 + ((1 * 32 + 2) * 64 + 3) * 2, 61},
        ElementCase{"last", kVolume, {63, 31, 15}, true, 0x100000 + (64 * 32 * 16 - 1) * 2, 1},
        ElementCase{"past_x", kVolume, {64, 0, 0}, false, 0, 0},
        ElementCase{"past_z", kVolume, {0, 0, 16}, false, 0, 0},
        ElementCase{"offset_subtracted", {0x1000, pack(7, 7, 0), pack(2, 1, 0), 0x0, 0, 0}, {2, 1, 0}, true, 0x1000, 8},
        ElementCase{"offset_below_zero", {0x1000, pack(7, 7, 0), pack(2, 1, 0), 0x0, 0, 0}, {1, 1, 0}, false, 0, 0},
        ElementCase{"modulus_wraps", {0x1000, pack(7, 0, 0), pack(3, 0, 0), 0x40, 0, 0}, {6, 0, 0}, true, 0x1002, 2},
        ElementCase{"element_of_8_bytes", {0x0, pack(3, 3, 0), 0, 0x7, 0, 0}, {1, 2, 0}, true, (2 * 4 + 1) * 8, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArrayElements, RenderOperationsReachOnlyTheRangeBox) {
    // The volume's range box is x 2-5 of its 64 x 32 x 16 elements.
    ArrayRegisters ranged = kVolume;
    ranged.range_min = pack(2, 0, 0);
    ranged.range_max = pack(5, 31, 15);
    const ArrayLayout layout(ranged);
    uint64_t address = 0;
    int64_t adjacent = 0;
    EXPECT_FALSE(layout.ranged_element({1, 0, 0}, &address, &adjacent));
    ASSERT_TRUE(layout.ranged_element({3, 0, 0}, &address, &adjacent));
    EXPECT_EQ(address, 0x100000u + 3 * 2);
    EXPECT_EQ(adjacent, 3);  // up to the end of the box, not of the array
    EXPECT_FALSE(layout.ranged_element({6, 0, 0}, &address, &adjacent));
    EXPECT_TRUE(layout.element({6, 0, 0}, &address, &adjacent));  // the array itself goes on

    // A box empty on every axis reaches nothing, even where the array lies.
    const ArrayLayout empty({0, 0, 0, 0, pack(0xFFFF, 0xFFFF, 0xFFFF), 0});
    for (Triple p : {Triple{0, 0, 0}, Triple{0xFFFF, 0xFFFF, 0xFFFF}})
        EXPECT_FALSE(empty.ranged_element(p, &address, &adjacent));
}

TEST(ArrayStream, WalksTheRangeAndStopsAtItsEnd) {
    // Range x 1-2, y 0-1 of a 4 x 2 array of 4-byte elements.
    ArrayLayout layout({0, pack(3, 1, 0), 0, 0x3 | 0x3 << 13, pack(1, 0, 0), pack(2, 1, 0)});
    uint64_t address = 0;
    uint64_t bytes = 0;
    ASSERT_TRUE(layout.stream(0, &address, &bytes));
    EXPECT_EQ(address, 4u);
    EXPECT_EQ(bytes, 8u);  // two elements up to the end of the range's row
    ASSERT_TRUE(layout.stream(9, &address, &bytes));
    EXPECT_EQ(address, 20u + 1);
    EXPECT_EQ(bytes, 7u);
    EXPECT_FALSE(layout.stream(16, &address, &bytes));
    EXPECT_EQ(bytes, UINT64_MAX);
}

TEST(ArrayStream, NarrowHostElementsLandAtTheirAlignment) {
    // 4-byte board elements, 1-byte host elements at byte 2.
    ArrayLayout layout({0x10, pack(3, 0, 0), 0, 0x3 | 2 << 10 | 0 << 13, 0, pack(3, 0, 0)});
    uint64_t address = 0;
    uint64_t bytes = 0;
    ASSERT_TRUE(layout.stream(3, &address, &bytes));
    EXPECT_EQ(address, 0x10u + 3 * 4 + 2);
    EXPECT_EQ(bytes, 1u);
}

}  // namespace
