// The HAL services of a machine: kernel mappings of the boards' windows, the register routines,
// the configuration ports and the bus-data service.
#include <gtest/gtest.h>

#include <cstring>

#include "hwctl/registers.h"
#include "platform/board/board_model.h"
#include "platform/kernel/hal.h"
#include "platform/kernel/hal_state.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/memory.h"
#include "platform/machine.h"

namespace {

using platform::Machine;

// The second board gets a 128 MB window so that a HwStatus read shows which board a mapping
// reached.
platform::MachineConfig two_boards() {
    platform::MachineConfig config;
    config.boards.resize(2);
    config.boards[1].window_mb = 128;
    return config;
}

// QuadPart is signed, so the address is cast explicitly.
PHYSICAL_ADDRESS at(uint64_t address) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<int64_t>(address);
    return physical;
}

// Every HAL call here runs while a KernelThread for the machine is alive.
TEST(HalRegisters, AMappedRegisterWindowReachesTheBoard) {
    Machine machine(two_boards());
    Machine::KernelThread thread(machine);
    auto* window = static_cast<uint32_t*>(
        MmMapIoSpace(at(machine.board(1).register_window_address()), KX7350_REGISTER_WINDOW_SIZE, MmNonCached));
    ASSERT_NE(window, nullptr);
    // The window is a uint32_t pointer, so byte offsets are divided by 4. The write reaches board
    // 1 only.
    WRITE_REGISTER_ULONG(window + Scratch2 / 4, 0x1234);
    EXPECT_EQ(machine.board(1).register_value(Scratch2), 0x1234u);
    EXPECT_EQ(machine.board(0).register_value(Scratch2), 0u);
    EXPECT_EQ(kx7350_hwstatus_window_mb(READ_REGISTER_ULONG(window + HwStatus / 4)), 128u);

    machine.board(1).record_accesses(true);
    uint32_t pair[2] = {0x11, 0x22};
    // Each buffer routine makes one 32-bit access per element, in ascending order, which gives the
    // four recorded accesses.
    WRITE_REGISTER_BUFFER_ULONG(window + Scratch3 / 4, pair, 2);
    uint32_t back[2] = {};
    READ_REGISTER_BUFFER_ULONG(window + Scratch3 / 4, back, 2);
    EXPECT_EQ(back[0], 0x11u);
    EXPECT_EQ(back[1], 0x22u);
    auto accesses = machine.board(1).accesses();
    ASSERT_EQ(accesses.size(), 4u);
    EXPECT_EQ(accesses[0].offset, Scratch3);
    EXPECT_EQ(accesses[1].offset, Scratch3 + 4);
    EXPECT_EQ(accesses[2].offset, Scratch3);
    EXPECT_EQ(accesses[3].offset, Scratch3 + 4);

    // Mapping a board's register window counts as one HAL I/O mapping, and unmapping it brings the
    // count back to 0.
    EXPECT_EQ(platform::hal_io_mappings(machine.kernel()), 1u);
    MmUnmapIoSpace(window, KX7350_REGISTER_WINDOW_SIZE);
    EXPECT_EQ(platform::hal_io_mappings(machine.kernel()), 0u);
}

// Plain memcpy through a mapped memory window writes board memory, and a poke into board memory
// shows through the pointer.
TEST(HalRegisters, AMappedMemoryWindowIsBoardMemoryForPlainAccessesToo) {
    Machine machine(two_boards());
    Machine::KernelThread thread(machine);
    auto* memory = static_cast<uint8_t*>(MmMapIoSpace(at(machine.board(0).memory_window_address()), 16u << 20, MmNonCached));
    ASSERT_NE(memory, nullptr);
    std::memcpy(memory + 0x10, "KX7350", 6);
    char seen[6] = {};
    machine.board(0).peek(0x10, seen, 6);
    EXPECT_EQ(std::memcmp(seen, "KX7350", 6), 0);
    uint32_t word = 0xCAFEF00D;
    machine.board(0).poke(0x1000, &word, 4);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<uint32_t*>(memory + 0x1000)), 0xCAFEF00Du);
    MmUnmapIoSpace(memory, 16u << 20);
}

// Host RAM at 0x100000 maps without counting as an I/O mapping, and MmGetPhysicalAddress gives
// back the same address. The register routines also work on an ordinary pointer.
TEST(HalRegisters, HostRamMapsToItsKernelMappingAndPlainPointersWork) {
    Machine machine(platform::MachineConfig{});
    Machine::KernelThread thread(machine);
    auto* ram = static_cast<uint8_t*>(MmMapIoSpace(at(0x100000), 38400, MmNonCached));
    ASSERT_NE(ram, nullptr);
    EXPECT_EQ(MmGetPhysicalAddress(ram).QuadPart, 0x100000);
    EXPECT_EQ(platform::hal_io_mappings(machine.kernel()), 0u);
    uint32_t plain = 5;
    WRITE_REGISTER_ULONG(&plain, 6);
    EXPECT_EQ(READ_REGISTER_ULONG(&plain), 6u);
    MmUnmapIoSpace(ram, 38400);
}

// This mapping is never unmapped. Once its machine is destroyed, a new machine starts with no
// mappings.
TEST(HalRegisters, MappingsLeftBehindGoWithTheirMachine) {
    platform::Kernel* kernel = nullptr;
    {
        Machine machine(two_boards());
        Machine::KernelThread thread(machine);
        kernel = &machine.kernel();
        ASSERT_NE(MmMapIoSpace(at(machine.board(0).register_window_address()), 0x1000, MmNonCached), nullptr);
        EXPECT_EQ(platform::hal_io_mappings(machine.kernel()), 1u);
    }
    Machine other(two_boards());
    EXPECT_EQ(platform::hal_io_mappings(other.kernel()), 0u);
    (void)kernel;
}

TEST(HalPorts, ConfigurationMechanismOneReachesTheBoards) {
    Machine machine(two_boards());
    Machine::KernelThread thread(machine);
    WRITE_PORT_ULONG(0xCF8, 0x80020000);  // bus 2, device 0: the second board's ASIC
    EXPECT_EQ(READ_PORT_ULONG(0xCFC), 0x10047350u);
    // Device 3 on bus 0 is a bridge. Its dword at 0x18 holds primary 0, secondary 2 and
    // subordinate 2 in the low three bytes.
    WRITE_PORT_ULONG(0xCF8, 0x80000000 | 3 << 11 | 0x18);  // its bridge's bus numbers
    EXPECT_EQ(READ_PORT_ULONG(0xCFC) & 0xFFFFFF, 0x020200u);
    // An address without the enable bit reaches no function, so data reads return all-ones.
    WRITE_PORT_ULONG(0xCF8, 0);
    EXPECT_EQ(READ_PORT_ULONG(0xCFC), 0xFFFFFFFFu);
}

// HalGetBusDataByOffset returns the number of bytes transferred. An empty slot or a missing
// function gives 0 and leaves the buffer untouched. The configured vendor ID shows in the low 16
// bits of dword 0.
TEST(HalBusData, ReadsAndWritesConfigurationSpaceByBusAndSlot) {
    platform::MachineConfig config;
    config.boards.resize(1);
    config.vendor_id = 0x1111;
    Machine machine(config);
    Machine::KernelThread thread(machine);
    uint32_t ids = 0xFFFFFFFF;
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 1, 0, &ids, 0, 4), 4u);
    EXPECT_EQ(ids, 0x10041111u);
    uint32_t absent = 0xFFFFFFFF;
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 1, 5, &absent, 0, 4), 0u);
    EXPECT_EQ(absent, 0xFFFFFFFFu);
    // The slot number carries the function in bits 5 and up, so 1 << 5 asks for function 1, which
    // the board lacks.
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 1, 0 | 1 << 5, &absent, 0, 4), 0u);  // function 1

    // Dword 0x40 is read, has its upper half cleared, is written back and then read again, which
    // must return the written value.
    uint32_t control = 0;
    HalGetBusDataByOffset(PCIConfiguration, 1, 0, &control, 0x40, 4);
    control &= 0xFFFF0000u;
    EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 1, 0, &control, 0x40, 4), 4u);
    uint32_t back = 0xFFFFFFFF;
    HalGetBusDataByOffset(PCIConfiguration, 1, 0, &back, 0x40, 4);
    EXPECT_EQ(back, control);
    uint8_t header[256];
    // A 256-byte request at offset 0xF0 stops at the end of configuration space, so only 16 bytes
    // come back.
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, 2, header, 0xF0, 256), 16u);  // clipped at 256
}

// The Machine constructor turns a board configuration the model refuses into
// std::invalid_argument.
TEST(MachineBoards, ABoardConfigurationTheBoardCannotReportIsRefused) {
    platform::MachineConfig config;
    config.boards.resize(1);
    config.boards[0].memory_mb = 64;
    EXPECT_THROW(Machine machine(config), std::invalid_argument);
    config.boards[0].memory_mb = 128;
    config.boards[0].dual = true;  // no second half
    EXPECT_THROW(Machine machine(config), std::invalid_argument);
}

}  // namespace
