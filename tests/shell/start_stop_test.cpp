// Board start and stop as the Plug and Play manager drives them: sizes, bridge and peer, banner,
// bridge tuning, the device-specific configuration word, the kernel mapping of board memory, and
// starts that fail part way and leave nothing behind.
#include <algorithm>

#include "platform/board/board_model.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_state.h"
#include "platform/memory/memory_settings.h"
#include "platform/pci/pci_bus.h"
#include "platform/pci/pci_function.h"
#include "tests/shell/shell_fixture.h"
#include "win2000/driver/shell.h"

namespace shell_test {
namespace {

using platform::Allocator;
using platform::BoardConfig;
using platform::RegistryValue;

constexpr uint32_t kDeviceSpecificDword = 0x40;

BoardConfig board(uint32_t memory_mb, uint32_t window_mb, bool dual = false) {
    BoardConfig config;
    config.memory_mb = memory_mb;
    config.window_mb = window_mb;
    config.dual = dual;
    return config;
}

// Configuration access to board `n`'s ASIC as cycles of the machine's bus, kept apart from the
// driver's own cycles by the bus.
platform::PciLocation asic_of(Machine& machine, unsigned n) {
    platform::PciBus& pci = *machine.kernel().pci;
    for (const platform::PciLocation& at : pci.locations())
        if (pci.function(at) == machine.board(n).pci_function()) return at;
    ADD_FAILURE() << "board " << n << " is not on the bus";
    return {};
}
void read_config(Machine& machine, unsigned n, uint32_t offset, void* to, uint32_t length) {
    EXPECT_EQ(machine.kernel().pci->read_config(asic_of(machine, n), offset, to, length), length);
}
void write_config(Machine& machine, unsigned n, uint32_t offset, const void* from, uint32_t length) {
    EXPECT_EQ(machine.kernel().pci->write_config(asic_of(machine, n), offset, from, length), length);
}

std::size_t lines_containing(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class StartTest : public ShellTest {
protected:
    // A configuration dword as the bus presents it.
    uint32_t config_dword(uint32_t bus, uint32_t device, uint32_t offset) {
        Machine::KernelThread kernel(*machine);
        uint32_t value = 0xFFFFFFFF;
        HalGetBusDataByOffset(PCIConfiguration, bus, device, &value, offset, 4);
        return value;
    }
    Kx7350_dr_configuration configuration(Handle handle) {
        Kx7350_dr_configuration record{};
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record), STATUS_SUCCESS);
        return record;
    }
};

TEST_F(StartTest, DualAndSingleBoardComeUpSizedPairedAndAnnounced) {
    MachineConfig config;
    config.boards = {board(256, 128, true), board(128, 64), board(512, 256)};
    build(config);
    // The device-specific word's high half survives the start; its low half is cleared.
    uint32_t preset = 0x12348080;
    for (unsigned i = 0; i < 3; ++i) write_config(*machine, i, kDeviceSpecificDword, &preset, 4);
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);

    const uint32_t sizes[3][2] = {{256, 128}, {128, 64}, {512, 256}};
    for (unsigned n = 0; n < 3; ++n) {
        Handle handle = open_board(n);
        ASSERT_TRUE(handle.valid()) << "board " << n;
        Kx7350_dr_configuration record = configuration(handle);
        EXPECT_EQ(record.status, 0u);
        EXPECT_EQ(record.memory_size, sizes[n][0]);
        EXPECT_EQ(record.pci_memory_size, sizes[n][1]);
        EXPECT_EQ(record.pci_revision, 1u);  // ForcePCIRev's default
        client->close(handle);
    }
    Handle handle = open_board(2);
    Kx7350_dr_peers peers{};
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_PEERS_GET, &peers), STATUS_SUCCESS);
    EXPECT_EQ(peers.peer[0], 1);
    EXPECT_EQ(peers.peer[1], 0);
    EXPECT_EQ(peers.peer[2], -1);

    std::string text = log();
    // The dual board's halves sit behind the bridge at bus 0 device 2, the single board behind
    // device 3.
    EXPECT_EQ(count_of(text, "kx7350_find_zephor_bridge Found KX7350 bridge at bus 0x0, slot 0x2\r\n"), 2u);
    EXPECT_EQ(count_of(text, "kx7350_find_zephor_bridge Found KX7350 bridge at bus 0x0, slot 0x3\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 099 kx7350_find_peer_kx7350 No peer device found\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 199 kx7350_find_peer_kx7350 Device 1 peers with device 0 on bus 1\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 299 kx7350_find_peer_kx7350 No peer device found\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 099 KX7350 HW: KX7350D (a) PCI rev 1, 256 MB memory, 128 MB on PCI bus, 0 MB mapped\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 199 KX7350 HW: KX7350D (b) PCI rev 1, 128 MB memory, 64 MB on PCI bus, 0 MB mapped\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 299 KX7350 HW: KX7350      PCI rev 1, 512 MB memory, 256 MB on PCI bus, 0 MB mapped\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 199 KX7350D: Found peer. This device #1, peer device #0\r\n"), 1u);
    EXPECT_EQ(count_of(text, " KX7350 SW: version 0.3.029003 Built "), 3u);
    EXPECT_EQ(count_of(text, "kx7350_start status = 0\r\n"), 3u);
    // The interrupt path is up: one connection and one service thread per board.
    auto held = machine->leak_report();
    EXPECT_EQ(lines_containing(held, "3 interrupt(s) still connected"), 1u);
    EXPECT_EQ(lines_containing(held, "3 system thread(s) still running"), 1u);

    EXPECT_EQ(config_dword(1, 0, kDeviceSpecificDword), 0x12340000u);
    EXPECT_EQ(config_dword(1, 1, kDeviceSpecificDword), 0x12340000u);
    EXPECT_EQ(config_dword(2, 0, kDeviceSpecificDword), 0x12340000u);

    client->close(handle);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

// Latency timer (byte 0x0D) and cache line size (byte 0x0C) of the board's bridge.
struct BridgeTuning {
    const char* name;
    int latency;     // PCI_BR_LT, -1: unset
    int cache_line;  // PCI_BR_CLS, -1: unset
    uint32_t expected_low_half;
};

class BridgeTuningTest : public StartTest, public ::testing::WithParamInterface<BridgeTuning> {};

TEST_P(BridgeTuningTest, WritesOnlyTheConfiguredFields) {
    const BridgeTuning& tuning = GetParam();
    MachineConfig config;
    if (tuning.latency >= 0) config.parameters["PCI_BR_LT"] = RegistryValue::dword(static_cast<uint32_t>(tuning.latency));
    if (tuning.cache_line >= 0)
        config.parameters["PCI_BR_CLS"] = RegistryValue::dword(static_cast<uint32_t>(tuning.cache_line));
    config.boards = {board(128, 64)};
    build(config);
    // Both bytes start non-zero so that an untouched one is seen as such.
    {
        Machine::KernelThread kernel(*machine);
        uint16_t before = 0x0808;
        HalSetBusDataByOffset(PCIConfiguration, 0, 2, &before, 0x0C, 2);
    }
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    uint32_t dword = config_dword(0, 2, 0x0C);
    EXPECT_EQ(dword & 0xFFFF, tuning.expected_low_half);
    EXPECT_EQ((dword >> 16) & 0x7F, 1u);  // still a bridge header: the upper bytes were written back
}

INSTANTIATE_TEST_SUITE_P(Settings, BridgeTuningTest,
                         ::testing::Values(BridgeTuning{"Neither", -1, -1, 0x0808},
                                           BridgeTuning{"LatencyOnly", 0x40, -1, 0x4008},
                                           BridgeTuning{"CacheLineOnly", -1, 0x10, 0x0810},
                                           BridgeTuning{"Both", 0x20, 0x04, 0x2004},
                                           BridgeTuning{"OnlyTheLowByteOfASetting", 0x140, -1, 0x4008}),
                         [](const auto& info) { return std::string(info.param.name); });

// PCI_BAR0_MAX_SIZE_MB: how much of the memory window is mapped into kernel space.
struct MappingCase {
    const char* name;
    int64_t setting;          // -1: unset
    uint32_t window_mb;
    unsigned failures;        // kernel mappings of board memory that fail first
    uint32_t first_try_mb;    // "Mapping BAR0 size of %d MB." (0: the line is not written)
    uint32_t mapped_mb;       // the mapping made, 0 for none
    uint32_t reported_mb;     // memory_mapped as the info and banner lines show it
};

class BoardMappingTest : public StartTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(BoardMappingTest, MapsAsFarAsTheSettingAsksAndHalvesOnFailure) {
    const MappingCase& c = GetParam();
    MachineConfig config;
    if (c.setting >= 0) config.parameters["PCI_BAR0_MAX_SIZE_MB"] = RegistryValue::dword(static_cast<uint32_t>(c.setting));
    config.boards = {board(128, c.window_mb)};
    build(config);
    // The register window is the start's first mapping; board memory's come after it.
    if (c.failures) machine->fail_allocations(Allocator::io_space, c.failures, 1);
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);

    std::string text = log();
    if (c.first_try_mb)
        EXPECT_EQ(count_of(text, "kx7350_start Mapping BAR0 size of " + std::to_string(c.first_try_mb) + " MB.\r\n"), 1u);
    else
        EXPECT_EQ(count_of(text, "Mapping BAR0 size of"), 0u);
    EXPECT_EQ(count_of(text, "kx7350_start memory_size = 128 MB, PCI BAR0 size = " + std::to_string(c.window_mb) +
                                 " MB, mapped = " + std::to_string(c.reported_mb) + " MB\r\n"),
              1u);
    EXPECT_EQ(count_of(text, ", " + std::to_string(c.reported_mb) + " MB mapped\r\n"), 1u);
    // Addresses are logged by their low 32 bits, which a real mapping may have all zero: only the
    // absence of a mapping is read from this line (the leak report below shows a mapping made).
    if (!c.mapped_mb) {
        EXPECT_EQ(count_of(text, "per_device->hw_mapping.memory_kva   = 0x00000000\r\n"), 1u);
    }

    // What the driver holds: the register window, and board memory when it was mapped, with the
    // VGA plane that the crash capture then maps.
    auto held = machine->leak_report();
    EXPECT_EQ(lines_containing(held, "device mapping (MmMapIoSpace) of 4096 bytes"), 1u);
    std::size_t vga_mappings = lines_containing(held, "of 38400 bytes at physical 0xA0000");
    EXPECT_EQ(vga_mappings, c.mapped_mb ? 1u : 0u);
    std::size_t memory_mappings = lines_containing(held, "device mapping") - 1 - vga_mappings;
    EXPECT_EQ(memory_mappings, c.mapped_mb ? 1u : 0u);
    if (c.mapped_mb) {
        EXPECT_EQ(lines_containing(held, "of " + std::to_string(uint64_t{c.mapped_mb} << 20) + " bytes"), 1u);
    }

    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BoardMappingTest,
    ::testing::Values(MappingCase{"Unset", -1, 256, 0, 0, 0, 0}, MappingCase{"Zero", 0, 256, 0, 0, 0, 0},
                      MappingCase{"SmallerThanTheWindow", 64, 256, 0, 64, 64, 64},
                      MappingCase{"LargerThanTheWindow", 512, 256, 0, 256, 256, 256},
                      MappingCase{"BelowSixteenMegabytesIsNeverTried", 8, 256, 0, 8, 0, 8},
                      MappingCase{"HalvedAfterEachFailure", 512, 256, 2, 256, 64, 64},
                      MappingCase{"EveryAttemptFails", 64, 256, 3, 64, 0, 8},
                      MappingCase{"TwoGigabyteWindow", 4096, 2048, 0, 2048, 2048, 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// A start that fails part way releases what it set up; the same board starts once the fault is
// gone, and unloading leaves nothing behind.
struct StartFailure {
    const char* name;
    const char* line;
    void (*inject)(Machine& machine, IoManager& io, DEVICE_OBJECT* function);
};

class StartFailureTest : public StartTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, ReleasesEverythingAndTheBoardStartsLater) {
    const StartFailure& failure = GetParam();
    MachineConfig config;
    config.boards = {board(128, 64)};
    build(config);
    io().bus_driver()->enumerate();
    DEVICE_OBJECT* function = board_functions().at(0);
    uint16_t command = 0;
    read_config(*machine, 0, 0x04, &command, 2);
    failure.inject(*machine, io(), function);
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);

    std::string text = log();
    EXPECT_EQ(count_of(text, failure.line), 1u) << text;
    EXPECT_EQ(count_of(text, "kx7350_start status = -1073741823\r\n"), 1u);
    EXPECT_FALSE(open_board(0).valid());
    // Attached, not started: nothing of the start is held any more.
    auto held = machine->leak_report();
    EXPECT_EQ(lines_containing(held, "device mapping"), 0u);
    EXPECT_EQ(lines_containing(held, "system thread"), 0u);
    EXPECT_EQ(lines_containing(held, "interrupt"), 0u);
    EXPECT_EQ(lines_containing(held, "contiguous"), 0u);
    EXPECT_EQ(lines_containing(held, "kernel handle"), 0u);

    // The fault gone, the manager starts the board again.
    io().bus_driver()->set_behaviour(function, {});
    write_config(*machine, 0, 0x04, &command, 2);
    EXPECT_EQ(machine->start_board(0), STATUS_SUCCESS);
    Handle handle = open_board(0);
    EXPECT_TRUE(handle.valid());
    client->close(handle);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(
        StartFailure{"NoRegisterWindow",
                     " ERROR: kx7350_start Invalid PCI configuration, required resource not allocated. Need BAR1 "
                     "memory window.",
                     [](Machine&, IoManager& io, DEVICE_OBJECT* f) {
                         platform::PciBusDriver::Behaviour b;
                         b.omit_memory_size = 0x1000;
                         io.bus_driver()->set_behaviour(f, b);
                     }},
        StartFailure{"NoInterrupt",
                     " ERROR: kx7350_start Invalid PCI configuration, required resource not allocated. Need interrupt.",
                     [](Machine&, IoManager& io, DEVICE_OBJECT* f) {
                         platform::PciBusDriver::Behaviour b;
                         b.omit_interrupt = true;
                         io.bus_driver()->set_behaviour(f, b);
                     }},
        StartFailure{"MemorySpaceDisabled",
                     " ERROR: kx7350_start Device disabled. Memory command bit not enabled in pci config space.\r\n",
                     [](Machine& m, IoManager&, DEVICE_OBJECT*) {
                         uint16_t command = 0x0004;
                         write_config(m, 0, 0x04, &command, 2);
                     }},
        StartFailure{"RegisterWindowNotMapped", " ERROR: kx7350_start MmMapIoSpace(kx7350_PCI_BAR1_SIZE) failed\r\n",
                     [](Machine& m, IoManager&, DEVICE_OBJECT*) { m.fail_allocations(Allocator::io_space); }},
        StartFailure{"NoServiceThread", " ERROR: kx7350_start PsCreateSystemThread() failed\r\n",
                     [](Machine& m, IoManager&, DEVICE_OBJECT*) { m.fail_allocations(Allocator::system_thread); }},
        // Board 0's interrupt line 16 arrives at vector 0x40.
        StartFailure{"InterruptNotConnected", " ERROR: kx7350_start IoConnectInterrupt(64) failed\r\n",
                     [](Machine& m, IoManager&, DEVICE_OBJECT*) { m.fail_allocations(Allocator::interrupt_connection); }},
        // The thread, the DPCs, the connection and the second reset were in place for a while.
        StartFailure{"DataStructuresNotSetUp", " ERROR: kx7350_driver_data_structure_init kx7350_cqueue_create() failed\r\n",
                     [](Machine& m, IoManager&, DEVICE_OBJECT*) { m.fail_allocations(Allocator::contiguous); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartTest, StartOfAStartedBoardIsRefusedAndTheBoardKeepsRunning) {
    boot(1);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(io().send_pnp(board_functions()[0], IRP_MN_START_DEVICE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_of(log(), " ERROR: kx7350_start Attempt to start device that is already started\r\n"), 1u);
    EXPECT_EQ(configuration(handle).status, 0u);
    EXPECT_EQ(count_of(log(), "kx7350_hw_stop"), 0u);
}

TEST_F(StartTest, StopAndStartAgainRebuildsTheInterruptPath) {
    boot(2);
    EXPECT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    EXPECT_FALSE(open_board(1).valid());
    auto held = machine->leak_report();
    EXPECT_EQ(lines_containing(held, "1 interrupt(s) still connected"), 1u);
    EXPECT_EQ(lines_containing(held, "1 system thread(s) still running"), 1u);
    EXPECT_EQ(lines_containing(held, "device mapping"), 1u);  // board 0's register window

    EXPECT_EQ(machine->start_board(1), STATUS_SUCCESS);
    Handle handle = open_board(1);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(configuration(handle).status, 0u);
    held = machine->leak_report();
    EXPECT_EQ(lines_containing(held, "2 interrupt(s) still connected"), 1u);
    EXPECT_EQ(lines_containing(held, "2 system thread(s) still running"), 1u);
    // The restarted board pairs again with no peer of its own (each board alone on its bus).
    EXPECT_EQ(count_of(log(), " 199 kx7350_find_peer_kx7350 No peer device found\r\n"), 2u);
}

TEST_F(StartTest, RemovalOfAStoppedBoardFindsNothingToStop) {
    boot(1);
    ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    ASSERT_EQ(machine->remove_board(0), STATUS_SUCCESS);
    std::string text = log();
    EXPECT_EQ(count_of(text, " ERROR: kx7350_hw_stop Attempt to stop device that is already stopped\r\n"), 1u);
    EXPECT_EQ(count_of(text, "kx7350_hw_stop above IoDisconnectInterrupt()"), 1u);  // the stop's, not the removal's
    EXPECT_FALSE(io().device_exists("\\Device\\kx7350"));
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

}  // namespace
}  // namespace shell_test
