// The memory window (BAR0): direct board memory, and portals that show an array's range.
#include <numeric>

#include "board_bench.h"

namespace {

using namespace kx7350_test;

// Port p's registers, programmed as the portal set-up does.
void program_port(BoardBench& bench, unsigned p, uint64_t pci_base, uint32_t pci_top,
                  const std::vector<uint64_t>& array) {
    // Each port has a 0x40-byte block starting at Port0pciBase. The block holds a 64-bit base and
    // a 32-bit top, then six array words from +0x10, of which the fourth (+0x28) is only 32 bits
    // wide.
    uint32_t block = Port0pciBase + 0x40 * p;
    bench.write64(block, pci_base);
    bench.write(block + 8, pci_top);
    bench.write64(block + 0x10, array[0]);
    bench.write64(block + 0x18, array[1]);
    bench.write64(block + 0x20, array[2]);
    bench.write(block + 0x28, static_cast<uint32_t>(array[3]));
    bench.write64(block + 0x30, array[4]);
    bench.write64(block + 0x38, array[5]);
}

// Window offsets outside every portal map one-to-one onto board memory, and such accesses count no
// guest error.
TEST(MemoryWindow, OffsetsOutsidePortalsReachBoardMemoryDirectly) {
    BoardBench bench;
    uint64_t window = bench.board().memory_window_address();
    ASSERT_NE(window, 0u);
    uint32_t value = 0x600DF00D;
    bench.space().write(window + 0x2000, &value, 4);
    uint32_t seen = 0;
    bench.board().peek(0x2000, &seen, 4);
    EXPECT_EQ(seen, value);
    EXPECT_EQ(bench.board().guest_errors(), 0u);
}

TEST(MemoryWindow, APortalShowsItsRangeInWalkOrderAndNothingBeyond) {
    BoardBench bench;
    // A 16 x 16 array of 2-byte elements at 0x40000; the portal shows x 4-7, y 2-3 at window
    // offset 0x800000, with room for more than the range.
    std::vector<uint8_t> memory(512);
    // Each byte of the array holds its own index, so every seen byte identifies its source
    // element.
    std::iota(memory.begin(), memory.end(), 0);
    bench.board().poke(0x40000, memory.data(), memory.size());
    program_port(bench, 1, 0x800000, 0x7FFFFF,
                 {0x40000, pack(15, 15, 0), 0, 0x1 | 0x1 << 13, pack(4, 2, 0), pack(7, 3, 0)});
    uint64_t portal = bench.board().memory_window_address() + 0x800000;
    std::vector<uint8_t> seen(20, 0xEE);
    bench.space().read(portal, seen.data(), seen.size());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int b = 0; b < 2; ++b) {
                // Worked example: for x=0, y=0, b=0 the source is ((2)*16+4)*2 = 72, so seen[0]
                // must equal memory[72].
                int element = ((2 + y) * 16 + (4 + x)) * 2 + b;
                EXPECT_EQ(seen[(y * 4 + x) * 2 + b], memory[element]) << x << "," << y;
            }
    // The range is 4 x 2 elements of 2 bytes, 16 bytes in all. Reads past it inside the portal
    // return 0, overwriting the 0xEE fill.
    EXPECT_EQ(seen[16], 0);  // past the range
    EXPECT_EQ(seen[19], 0);

    uint16_t written = 0xBEEF;
    // Portal offset 2 is the second element in walk order, (5, 2). It is stored at 0x40000 +
    // (2*16+5)*2 = 0x4004A.
    bench.space().write(portal + 2, &written, 2);  // element (5, 2)
    uint16_t stored = 0;
    bench.board().peek(0x40000 + (2 * 16 + 5) * 2, &stored, 2);
    EXPECT_EQ(stored, 0xBEEF);
}

TEST(MemoryWindow, AModulusPortalWraps) {
    BoardBench bench;
    // 8 x 1 array of bytes at 0x100; modulus 4 on x: x 0..7 shows elements 0..3 twice.
    uint8_t memory[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    bench.board().poke(0x100, memory, sizeof memory);
    // Port 0 covers window offsets 0 through 0xFFFFF, so the read at the window's start goes
    // through this portal.
    program_port(bench, 0, 0, 0xFFFFF, {0x100, pack(7, 0, 0), pack(3, 0, 0), 0x40, 0, pack(7, 0, 0)});
    uint8_t seen[8] = {};
    bench.space().read(bench.board().memory_window_address(), seen, sizeof seen);
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + 8), (std::vector<uint8_t>{10, 11, 12, 13, 10, 11, 12, 13}));
}

// Zeroing port 2's base and top closes it. Window offset 5 then reaches board byte 5 directly
// instead of the array at 0x1000.
TEST(MemoryWindow, AClosedPortalGivesTheWindowBackToDirectAccess) {
    BoardBench bench;
    program_port(bench, 2, 0, 0xFFFFF, {0x1000, pack(15, 0, 0), 0, 0, 0, pack(15, 0, 0)});
    bench.write64(Port2pciBase, 0);
    bench.write(Port2pciTop, 0);
    uint8_t value = 0x77;
    bench.space().write(bench.board().memory_window_address() + 5, &value, 1);
    uint8_t seen = 0;
    bench.board().peek(5, &seen, 1);
    EXPECT_EQ(seen, 0x77);
}

// With 128 MB of memory behind a 256 MB window, offset 200 MB lies past memory. It reads 0 and
// counts one guest error.
TEST(MemoryWindow, AWindowLargerThanBoardMemoryReadsZeroPastIt) {
    platform::BoardConfig config;
    config.memory_mb = 128;
    config.window_mb = 256;
    BoardBench bench({config});
    uint32_t seen = 0xFFFFFFFF;
    bench.space().read(bench.board().memory_window_address() + (200ull << 20), &seen, 4);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(bench.board().guest_errors(), 1u);
}

}  // namespace
