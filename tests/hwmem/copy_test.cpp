// On-board copies: the pieces a copy is cut into and the words of each block, by direct call;
// and the bytes a copy moves on a running board.
#include <array>
#include <chrono>
#include <vector>

#include "hwmem/hwmem_onboard_copy.h"
#include "hwmem_fixture.h"

namespace hwmem_test {
namespace {

struct Shape {
    uint32_t x, y, z;
    bool operator==(const Shape&) const = default;
};

// The shapes of the byte-mode pieces of a copy of `bytes`, as the copy walks them.
std::vector<Shape> byte_shapes(uint64_t bytes) {
    std::vector<Shape> shapes;
    // The byte count is rounded up to a multiple of 512 before it is cut into pieces: 1 becomes
    // 512, which is one 8 x 8 x 8 piece, and 0x80001 becomes 0x80200, which is 8 x 8192 x 8
    // (0x80000) and then 8 x 8 x 8.
    uint64_t b = (bytes + 511) & ~uint64_t{511};
    // The cap of eight pieces ends the loop even if a piece covers nothing, so a faulty cut fails
    // the comparison instead of hanging the test.
    while (b != 0 && shapes.size() < 8) {
        kx7350_copy_chunk c{};
        const uint64_t covered = kx7350_copy_byte_chunk(b, &c);
        // Each piece's reported byte count must equal the product of its extents.
        EXPECT_EQ(covered, uint64_t{c.x} * c.y * c.z);
        EXPECT_EQ(c.element_code, 0u);
        shapes.push_back({c.x, c.y, c.z});
        // The loop stops once a piece covers all that is left, so the unsigned subtraction never
        // wraps.
        b = covered >= b ? 0 : b - covered;
    }
    return shapes;
}

TEST(CopyChunks, ByteModeShapes) {
    const struct {
        uint64_t bytes;
        std::vector<Shape> shapes;
    } cases[] = {
        {1, {{8, 8, 8}}},
        {0x80000, {{8192, 8, 8}}},
        {0x80001, {{8, 8192, 8}, {8, 8, 8}}},
        {0x1234567, {{288, 8192, 8}, {3352, 8, 8}}},
        {0x20000200, {{8192, 8192, 8}, {8, 8, 8}}},
    };
    // On a mismatch, the byte count is printed in hex, the way the cases are written.
    for (const auto& t : cases) EXPECT_EQ(byte_shapes(t.bytes), t.shapes) << std::hex << t.bytes;
}

// Builds a three-extent buffer record for a given element code, as the copy routines read it.
buffer_record array3(uint32_t code, uint32_t x, uint32_t y, uint32_t z) {
    buffer_record r{};
    r.actual_element_size = static_cast<uint8_t>(code);
    r.dimension = 2;
    // The size registers hold each extent minus one, so an x of 64 is stored as 63.
    r.array_size_reg[0] = x - 1, r.array_size_reg[1] = y - 1, r.array_size_reg[2] = z - 1;
    r.array_dim_reg = 0x20 | code;
    return r;
}

// Packs extents minus one into 16-bit fields at bits 0, 16 and 32: packed(64, 32, 16) is 63 | 31
// << 16 | 15 << 32.
uint64_t packed(uint64_t x, uint64_t y, uint64_t z) { return (x - 1) | (y - 1) << 16 | (z - 1) << 32; }

TEST(CopyBlock, RecordModeWords) {
    // The source is 64 x 32 x 16 and the destination is 32 x 64 x 16; the chunk takes the smaller
    // extent on each axis, giving 32 x 32 x 16.
    const buffer_record src = array3(0, 64, 32, 16), dst = array3(0, 32, 64, 16);
    kx7350_copy_chunk c{};
    ASSERT_TRUE(kx7350_copy_record_chunk(&src, &dst, &c));
    EXPECT_EQ((Shape{c.x, c.y, c.z}), (Shape{32, 32, 16}));
    std::array<uint64_t, KX7350_COPY_BLOCK_QWORDS> w{};
    kx7350_copy_block_build(w.data(), 0x10000, 0x40000, c);

    // Every quadword not set below is expected to stay zero.
    std::array<uint64_t, KX7350_COPY_BLOCK_QWORDS> golden{};
    golden[0] = 0x4000000000001248ull;
    golden[2] = 0x400003FFFFFFF560ull;
    golden[3] = 0x10000;
    golden[4] = golden[8] = packed(64, 32, 16);
    golden[6] = golden[24] = 0x20;
    golden[12] = golden[18] = 0x13;
    golden[14] = golden[20] = 0x0000FFFFFFFFFFFFull;
    golden[21] = 0x40000;
    golden[22] = packed(32, 64, 16);
    golden[26] = ~uint64_t{0};
    golden[33] = 0x40000000000076B0ull;
    golden[35] = packed(32, 32, 16);
    golden[36] = 0x240;
    golden[37] = 0x4007FFFDFFFFD700ull;
    golden[38] = golden[85] = 0x10;
    golden[55] = uint64_t{31 * 256} << 32;
    golden[56] = uint64_t{31 * 256} << 32;
    golden[57] = uint64_t{15 * 256} << 32;
    golden[61] = golden[62] = golden[63] = 0x0000010000000000ull;
    golden[75] = 0x40000000000FF880ull;
    golden[84] = 0x400000073FFFF900ull;
    golden[87] = golden[88] = 0x2020202020202020ull;
    golden[89] = 0x0503000000000503ull;
    golden[90] = 0x0000000005050303ull;
    golden[94] = 0x7FC0000000000000ull;
    golden[95] = 0x00000FF00FF00FF0ull;
    golden[96] = 0x00008000FF000000ull;
    golden[102] = 0x707;
    golden[103] = 0x0000020000000000ull;
    golden[104] = 0x18040000FC030300ull;
    golden[105] = 0x000000001F550000ull;
    golden[106] = 0x3000000000014248ull;
    // Each quadword is compared on its own, so a failure names the index that differs.
    for (uint32_t i = 0; i < KX7350_COPY_BLOCK_QWORDS; ++i) EXPECT_EQ(w[i], golden[i]) << "quadword " << i;
}

TEST(CopyBlock, SectionWordAndElementFormats) {
    const struct {
        Shape shape;
        uint64_t section;
    } sections[] = {{{64, 8, 8}, 0x107}, {{32, 16, 8}, 0x307}, {{256, 256, 64}, 0x707}};
    std::array<uint64_t, KX7350_COPY_BLOCK_QWORDS> w{};
    for (const auto& t : sections) {
        // A byte-mode chunk with every field after the extents zero; only the section word at
        // index 102 is checked for each shape.
        kx7350_copy_block_build(w.data(), 0, 512, {t.shape.x, t.shape.y, t.shape.z, 0, 0, 0});
        EXPECT_EQ(w[102], t.section) << t.shape.x << "x" << t.shape.y;
    }
    // Element codes the pipeline copies as such keep their format; the others are copied as bytes
    // with the x extents scaled by the element bytes.
    const struct {
        uint32_t code;
        uint32_t element_code, x;
        uint64_t format, src_size;
    } codes[] = {
        {1, 1, 64, 0x1210, packed(64, 32, 16)},
        {3, 3, 64, 0x16141210, packed(64, 32, 16)},
        {2, 0, 192, 0x10, packed(192, 32, 16)},
        {7, 0, 512, 0x10, packed(512, 32, 16)},
    };
    // The table's x column shows the scaling: element code 2 turns an x of 64 into 192 bytes and
    // code 7 turns it into 512, while codes 1 and 3 keep 64 and their own element code.
    for (const auto& t : codes) {
        const buffer_record src = array3(t.code, 64, 32, 16), dst = array3(t.code, 128, 32, 16);
        kx7350_copy_chunk c{};
        ASSERT_TRUE(kx7350_copy_record_chunk(&src, &dst, &c));
        kx7350_copy_block_build(w.data(), 0, 512, c);
        EXPECT_EQ(c.x, t.x) << "code " << t.code;
        EXPECT_EQ(w[6], t.element_code | 0x20) << "code " << t.code;
        EXPECT_EQ(w[38], t.format) << "code " << t.code;
        EXPECT_EQ(w[85], t.format) << "code " << t.code;
        EXPECT_EQ(w[4], t.src_size) << "code " << t.code;
    }
    // A scaled extent beyond the array registers' 16 bits is refused.
    const buffer_record wide = array3(7, 8192 + 8, 8, 8), narrow = array3(7, 8, 8, 8);
    kx7350_copy_chunk c{};
    EXPECT_FALSE(kx7350_copy_record_chunk(&wide, &narrow, &c));
}

// A board running the driver; copies are queued from a kernel thread holding the board's mutex.
class CopyTest : public HwmemTest {
protected:
    void SetUp() override { boot_board(128); }

    // Queues the copy through the driver with the device record in hand, then waits up to 20 s for
    // the board to go idle so the result can be peeked; if the callback never runs, the status
    // stays -1.
    int copy(uint64_t src, uint64_t dst, const buffer_record* s, const buffer_record* d, uint32_t bytes) {
        int status = -1;
        inspect([&](per_device* p) { status = kx7350_copy_hw_memory(p, KX7350_PRIVATE_OPEN, src, dst, s, d, bytes); });
        EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(20)));
        return status;
    }
    // Writes a seeded byte pattern to board memory and returns it for later comparison.
    std::vector<uint8_t> pattern(uint64_t address, uint32_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
        EXPECT_TRUE(machine->board(0).poke(address, data.data(), bytes));
        return data;
    }
    std::vector<uint8_t> peek(uint64_t address, uint32_t bytes) {
        std::vector<uint8_t> data(bytes);
        EXPECT_TRUE(machine->board(0).peek(address, data.data(), bytes));
        return data;
    }
};

TEST_F(CopyTest, ByteModeMovesTheRoundedCountInPieces) {
    const uint32_t bytes = 0x80001, rounded = 0x80200;
    const auto data = pattern(0x100000, rounded, 3);
    // The destination is filled 512 bytes past the rounded count, so the bytes just beyond it have
    // known contents to check against.
    pattern(0x400000, rounded + 512, 0x55);
    const auto after = peek(0x400000 + rounded, 512);
    EXPECT_EQ(copy(0x100000, 0x400000, nullptr, nullptr, bytes), 0);
    EXPECT_EQ(peek(0x400000, rounded), data);
    EXPECT_EQ(peek(0x400000 + rounded, 512), after) << "written past the rounded count";
}

TEST_F(CopyTest, RecordModeCopiesTheCommonSubVolume) {
    const buffer_record src = array3(0, 64, 32, 16), dst = array3(0, 32, 64, 16);
    const auto data = pattern(0x200000, 64 * 32 * 16, 9);
    const auto before = pattern(0x300000, 32 * 64 * 16, 0xA0);
    ASSERT_EQ(copy(0x200000, 0x300000, &src, &dst, 0), 0);
    const auto out = peek(0x300000, 32 * 64 * 16);
    for (uint32_t z = 0; z < 16; ++z)
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint32_t at = (z * 64 + y) * 32 + x;
                // Destination rows below 32 must hold the source row with the source's 64-byte
                // pitch: point (5, 3, 1) sits at 2149 in the destination and comes from 2245 in
                // the source. Rows from 32 up keep their earlier bytes.
                const uint8_t want = y < 32 ? data[(z * 32 + y) * 64 + x] : before[at];
                ASSERT_EQ(out[at], want) << x << "," << y << "," << z;
            }
}

TEST_F(CopyTest, NothingQueuedForEqualAddressesAndMisalignmentRefused) {
    const auto data = pattern(0x100000, 4096, 1);
    const auto dest = pattern(0x180000, 4096, 2);
    // Equal source and destination return success even at an odd address.
    EXPECT_EQ(copy(0x100003, 0x100003, nullptr, nullptr, 4096), 0);
    EXPECT_EQ(copy(0x100100, 0x180000, nullptr, nullptr, 4096), KX7350_DR_ERR_FAILED);
    EXPECT_EQ(copy(0x100000, 0x180100, nullptr, nullptr, 4096), KX7350_DR_ERR_FAILED);
    const buffer_record b16 = array3(1, 8, 8, 8), b32 = array3(3, 8, 8, 8);
    // Records with differing element codes (1 and 3) are refused.
    EXPECT_EQ(copy(0x100000, 0x180000, &b16, &b32, 0), KX7350_DR_ERR_FAILED);
    // Neither buffer may have changed after the refused and skipped calls.
    EXPECT_EQ(peek(0x180000, 4096), dest);
    EXPECT_EQ(peek(0x100000, 4096), data);
}

}  // namespace
}  // namespace hwmem_test
