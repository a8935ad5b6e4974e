// The PCI buses: configuration space rules, mechanism #1 at the ports, the firmware's layout
// and the on-board bridge's secondary bus reset.
#include "board_bench.h"
#include "platform/board/board_pci.h"

namespace {

using namespace kx7350_test;
using platform::PciLocation;

// The value is prefilled with all-ones, so a read that transfers nothing returns the bus's
// no-device value.
uint32_t config32(platform::PciBus& bus, PciLocation at, uint32_t offset) {
    uint32_t value = 0xFFFFFFFF;
    bus.read_config(at, offset, &value, 4);
    return value;
}

void set_config32(platform::PciBus& bus, PciLocation at, uint32_t offset, uint32_t value) {
    bus.write_config(at, offset, &value, 4);
}

// The helper clears CF8 after the data read, which is why the port later reads back 0.
uint32_t mechanism1_read(platform::PciBus& bus, uint32_t address) {
    bus.write_port(0xCF8, address);
    uint32_t value = bus.read_port(0xCFC);
    bus.write_port(0xCF8, 0);
    return value;
}

// Three boards lie behind bridges at bus 0 devices 2 and 3. Each bridge's secondary and
// subordinate bus equal its device number minus 1, and its header type reads 1. The ASICs sit at
// bus 1 device 0 and bus 2 devices 0 and 1.
TEST(PciFirmware, LaysOutBridgesBoardsAndOtherFunctions) {
    platform::BoardConfig dual;
    dual.dual = true;
    BoardBench bench({platform::BoardConfig{}, dual, platform::BoardConfig{}});
    std::vector<PciLocation> expected = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}};
    EXPECT_EQ(bench.pci().locations(), expected);
    for (uint8_t bridge : {2, 3}) {
        uint32_t buses = config32(bench.pci(), {0, bridge, 0}, 0x18);
        uint8_t secondary = static_cast<uint8_t>(bridge - 1);
        // For bridge 2, the secondary bus is 1, so the low 24 bits read 0x010100.
        EXPECT_EQ(buses & 0xFFFFFF, uint32_t{secondary} << 16 | uint32_t{secondary} << 8) << int(bridge);
        EXPECT_EQ((config32(bench.pci(), {0, bridge, 0}, 0x0C) >> 16) & 0x7F, 1u);
    }
    EXPECT_EQ(config32(bench.pci(), {1, 0, 0}, 0), 0x10047350u);
    EXPECT_EQ(config32(bench.pci(), {1, 0, 0}, 0x2C) >> 16, 0u);
    EXPECT_EQ(config32(bench.pci(), {2, 0, 0}, 0x2C) >> 16, 0x1005u);
    EXPECT_EQ(config32(bench.pci(), {2, 1, 0}, 0x2C) >> 16, 0x1006u);
    // Windows decoded where the BARs say, with memory space and bus mastering on.
    for (unsigned i = 0; i < 3; ++i) {
        // The loop maps i to a location: 0 gives {1,0,0}, 1 gives {2,0,0} and 2 gives {2,1,0}.
        PciLocation at{static_cast<uint8_t>(i == 0 ? 1 : 2), static_cast<uint8_t>(i == 2 ? 1 : 0), 0};
        EXPECT_EQ(config32(bench.pci(), at, 0x04) & 0x6, 0x6u);
        // BAR2 at 0x18 decodes the register window once its four flag bits are masked off.
        EXPECT_EQ(config32(bench.pci(), at, 0x18) & ~0xFu, bench.board(i).register_window_address());
        // BAR0 and BAR1 together give the 64-bit memory window address, which is aligned to 64 MB.
        uint64_t bar0 = uint64_t{config32(bench.pci(), at, 0x14)} << 32 | (config32(bench.pci(), at, 0x10) & ~0xFu);
        EXPECT_EQ(bar0, bench.board(i).memory_window_address());
        EXPECT_EQ(bar0 % (64u << 20), 0u);
        // The dword at 0x3C holds pin 1 above a line of 16+i, so i=2 reads 0x112.
        EXPECT_EQ(config32(bench.pci(), at, 0x3C) & 0xFFFF, 0x100u | (16 + i));
    }
}

// Writes to the identity dword are ignored. BAR sizing with all-ones reads back the size mask:
// 0xFFFFF000 gives a 4 KB register window, and 0xF000000C gives the 256 MB memory window with its
// type flags.
TEST(PciConfiguration, BarsAnswerTheirSizeAndIdentityIsReadOnly) {
    platform::BoardConfig config;
    config.window_mb = 256;
    BoardBench bench({config});
    PciLocation asic{1, 0, 0};
    set_config32(bench.pci(), asic, 0x00, 0);
    EXPECT_EQ(config32(bench.pci(), asic, 0x00), 0x10047350u);
    set_config32(bench.pci(), asic, 0x18, 0xFFFFFFFF);
    EXPECT_EQ(config32(bench.pci(), asic, 0x18), 0xFFFFF000u);
    set_config32(bench.pci(), asic, 0x10, 0xFFFFFFFF);
    set_config32(bench.pci(), asic, 0x14, 0xFFFFFFFF);
    EXPECT_EQ(config32(bench.pci(), asic, 0x10), 0xF000000Cu);  // 256 MB, 64-bit, prefetchable
    EXPECT_EQ(config32(bench.pci(), asic, 0x14), 0xFFFFFFFFu);
}

// The upper half of dword 0x04 is status. Writing ones there clears only the error bits, so the
// devsel timing and the command bits 0x6 stay as they were.
TEST(PciConfiguration, StatusErrorBitsClearWhenWrittenWithOne) {
    BoardBench bench;
    PciLocation asic{1, 0, 0};
    EXPECT_EQ(config32(bench.pci(), asic, 0x04) >> 16, platform::pci::kStatusDevselMedium);
    set_config32(bench.pci(), asic, 0x04, 0xFFFF0006);
    EXPECT_EQ(config32(bench.pci(), asic, 0x04), uint32_t{platform::pci::kStatusDevselMedium} << 16 | 0x6);
}

TEST(PciMechanism1, ReachesFunctionsOnlyWithTheEnableBit) {
    BoardBench bench;
    EXPECT_EQ(mechanism1_read(bench.pci(), 0x80010000), 0x10047350u);  // bus 1, device 0
    EXPECT_EQ(mechanism1_read(bench.pci(), 0x80010000 | 0x3), 0x10047350u);  // low bits ignored
    EXPECT_EQ(mechanism1_read(bench.pci(), 0x00010000), 0xFFFFFFFFu);
    EXPECT_EQ(mechanism1_read(bench.pci(), 0x80050000), 0xFFFFFFFFu);        // no bus 5
    EXPECT_EQ(mechanism1_read(bench.pci(), 0x80000000 | 3 << 11), 0xFFFFFFFFu);
    // The dword at 0x0C is written through CFC, and its low 16 bits read back as written.
    bench.pci().write_port(0xCF8, 0x80010000 | 0x0C);
    bench.pci().write_port(0xCFC, 0x00002010);  // latency timer and cache line size
    EXPECT_EQ(mechanism1_read(bench.pci(), 0x8001000C) & 0xFFFF, 0x2010u);
    EXPECT_EQ(bench.pci().read_port(0xCF8), 0u);
    // Port 0x80 is not decoded and reads all-ones.
    EXPECT_EQ(bench.pci().read_port(0x80), 0xFFFFFFFFu);
}

// Bit 22 of dword 0x3C is the bridge's secondary bus reset. Setting it and clearing it again
// pulses the reset, which returns the ASIC behind the bridge to power-on state. Its command bits
// and BARs clear, so both windows disappear and a register read fails with all-ones.
TEST(PciBridgeReset, ReturnsTheAsicToPowerOnAndTakesItsWindowsOff) {
    BoardBench bench;
    bench.write(Scratch0, 7);
    bench.write(InterruptMask, KX7350_INT_MASK_DEFAULT);
    uint32_t kept = 0x1234;
    bench.board().poke(0, &kept, 4);
    std::vector<uint32_t> saved(64);
    for (uint32_t i = 0; i < 64; ++i) saved[i] = config32(bench.pci(), {1, 0, 0}, 4 * i);
    uint64_t registers = bench.registers();

    uint32_t control = config32(bench.pci(), {0, 2, 0}, 0x3C);
    set_config32(bench.pci(), {0, 2, 0}, 0x3C, control | 0x00400000);
    set_config32(bench.pci(), {0, 2, 0}, 0x3C, control);
    EXPECT_EQ(config32(bench.pci(), {1, 0, 0}, 0x18), 0u);
    EXPECT_EQ(config32(bench.pci(), {1, 0, 0}, 0x04) & 0xFFFF, 0u);
    EXPECT_EQ(bench.board().register_window_address(), 0u);
    EXPECT_EQ(bench.board().memory_window_address(), 0u);
    uint32_t gone = 0;
    EXPECT_FALSE(bench.space().read(registers + Scratch0, &gone, 4));
    EXPECT_EQ(gone, 0xFFFFFFFFu);

    // Writing back all 64 saved dwords restores the BARs and the command register, so the register
    // window returns at its old address. The registers stay at power-on values and board memory
    // keeps its contents.
    for (uint32_t i = 0; i < 64; ++i) set_config32(bench.pci(), {1, 0, 0}, 4 * i, saved[i]);
    EXPECT_EQ(bench.registers(), registers);
    EXPECT_EQ(bench.read(Scratch0), 0u);
    EXPECT_EQ(bench.read(InterruptMask), 0u);
    EXPECT_EQ(bench.read(QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
    uint32_t memory = 0;
    bench.board().peek(0, &memory, 4);
    EXPECT_EQ(memory, kept);
    // The bridge itself and the functions on bus 0 keep their state.
    EXPECT_EQ(config32(bench.pci(), {0, 2, 0}, 0x18) & 0xFFFFFF, 0x010100u);
}

}  // namespace
