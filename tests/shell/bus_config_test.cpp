// Configuration access through the bus driver, forwarded Plug and Play requests and the board's
// bus location.
#include "platform/board/board_model.h"
#include "platform/pci/pci_function.h"
#include "tests/shell/shell_fixture.h"
#include "win2000/driver/shell.h"

namespace shell_test {
namespace {

using platform::PciBusDriver;

using BusConfigTest = ShellTest;

// The call checks the IRQL before building any request: at DISPATCH_LEVEL it returns
// STATUS_UNSUCCESSFUL and prints one debugger line, and the bus driver's request count for the
// function stays at the value taken here.
TEST_F(BusConfigTest, AtDispatchLevelNothingIsSent) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    std::size_t before = io().bus_driver()->requests_seen(function).size();
    Machine::KernelThread kernel(*machine);
    uint32_t ids = 0;
    // The IRQL is raised only around the call and restored right after it, so the rest of the test
    // runs at the level it started at.
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    NTSTATUS status = kx7350_read_write_config_space(function, 0, &ids, 0, sizeof ids);
    KfLowerIrql(old);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(io().bus_driver()->requests_seen(function).size(), before);
    EXPECT_EQ(count_of(debugger(), "Attempt to kx7350_read_write_config_space at IRQL >= DISPATCH_LEVEL"), 1u);
}

TEST_F(BusConfigTest, WriteFlagOneWritesAnyOtherValueReads) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    Machine::KernelThread kernel(*machine);
    // Only flag 1 writes; 0, 2 and all ones each read, so the buffer is filled each time.
    for (uint32_t flag : {0u, 2u, 0xFFFFFFFFu}) {
        uint32_t ids = 0;
        EXPECT_EQ(kx7350_read_write_config_space(function, flag, &ids, 0, sizeof ids), STATUS_SUCCESS);
        // The dword at configuration offset 0 holds the vendor ID in its low 16 bits and the
        // device ID in its high 16, as in any PCI header.
        EXPECT_EQ(ids, uint32_t{KX7350_PCI_DEVICE_ID} << 16 | KX7350_PCI_VENDOR_ID) << "flag " << flag;
    }
    // The latency timer byte is written with flag 1, the local is zeroed, and a read with flag 0
    // brings 0x40 back, so the result comes from the device and not from the buffer.
    uint8_t latency = 0x40;
    EXPECT_EQ(kx7350_read_write_config_space(function, 1, &latency, platform::pci::kLatencyTimer, 1), STATUS_SUCCESS);
    latency = 0;
    EXPECT_EQ(kx7350_read_write_config_space(function, 0, &latency, platform::pci::kLatencyTimer, 1), STATUS_SUCCESS);
    EXPECT_EQ(latency, 0x40);
}

TEST_F(BusConfigTest, BusDriverAnswersArePassedOnWhetherAtOnceOrLater) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    Machine::KernelThread kernel(*machine);
    // With complete_later the bus driver pends the request and finishes it afterwards, so the
    // driver's call has to wait for the completion before it copies the bytes out.
    PciBusDriver::Behaviour later;
    later.complete_later = true;
    io().bus_driver()->set_behaviour(function, later);
    uint32_t ids = 0;
    EXPECT_EQ(kx7350_read_write_config_space(function, 0, &ids, 0, sizeof ids), STATUS_SUCCESS);
    EXPECT_EQ(ids & 0xFFFF, KX7350_PCI_VENDOR_ID);

    PciBusDriver::Behaviour failing;
    failing.config_status = STATUS_DEVICE_NOT_READY;
    // The bus driver's failing status reaches the caller unchanged, whether it completes the
    // request inside the call or after it has been pended.
    for (bool at_once : {true, false}) {
        failing.complete_later = !at_once;
        io().bus_driver()->set_behaviour(function, failing);
        EXPECT_EQ(kx7350_read_write_config_space(function, 0, &ids, 0, sizeof ids), STATUS_DEVICE_NOT_READY);
    }
}

TEST_F(BusConfigTest, FailedCapabilityQueryStillWakesTheSender) {
    boot(1);
    DEVICE_OBJECT* function = board_functions()[0];
    PciBusDriver::Behaviour failing;
    failing.capabilities_status = STATUS_DEVICE_NOT_READY;
    // The capability query fails both at once and after pending; in both cases send_pnp returns
    // the bus driver's status instead of waiting forever.
    for (bool later : {false, true}) {
        failing.complete_later = later;
        io().bus_driver()->set_behaviour(function, failing);
        EXPECT_EQ(io().send_pnp(function, IRP_MN_QUERY_CAPABILITIES), STATUS_DEVICE_NOT_READY);
    }
    // An empty Behaviour puts the bus driver back to its default answers, and the same query then
    // succeeds.
    io().bus_driver()->set_behaviour(function, {});
    EXPECT_EQ(io().send_pnp(function, IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
}

TEST_F(BusConfigTest, BusLocationComesFromTheDeviceProperties) {
    MachineConfig config;
    config.boards.resize(3);
    config.boards[1].dual = true;  // boards 1 and 2 share a bridge and a bus
    build(config);
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    auto functions = board_functions();
    ASSERT_EQ(functions.size(), 3u);
    struct Expected {
        uint16_t bus, device;
    } expected[] = {{1, 0}, {2, 0}, {2, 1}};
    Machine::KernelThread kernel(*machine);
    for (unsigned k = 0; k < 3; ++k) {
        platform::PciLocation location;
        ASSERT_TRUE(io().bus_driver()->location_of(functions[k], &location));
        // number starts at 0xAAAA so the check below shows the call really writes 0 into it.
        uint16_t bus = 0, device = 0, number = 0xAAAA;
        EXPECT_EQ(kx7350_get_bus_location(functions[k], &bus, &device, &number), STATUS_SUCCESS);
        EXPECT_EQ(bus, location.bus);
        EXPECT_EQ(device, location.device);
        EXPECT_EQ(bus, expected[k].bus);
        EXPECT_EQ(device, expected[k].device);
        EXPECT_EQ(number, 0);
        // Attach already stored the same bus and device in the board's record as pci_bus and
        // pci_slot.
        EXPECT_EQ(record_of(functions[k])->pci_bus, expected[k].bus);
        EXPECT_EQ(record_of(functions[k])->pci_slot, expected[k].device);
    }
    // A device the bus did not create has no location.
    uint16_t bus = 0, device = 0, number = 0;
    // AttachedDevice is the driver's own device object stacked on the function, and the bus driver
    // did not create it. Its query fails and both outputs are set to 0xFFFF.
    EXPECT_NE(kx7350_get_bus_location(functions[0]->AttachedDevice, &bus, &device, &number), STATUS_SUCCESS);
    EXPECT_EQ(bus, 0xFFFF);
    EXPECT_EQ(device, 0xFFFF);
}

TEST_F(BusConfigTest, StartRequestCarriesTheWindowsAndTheInterruptOfTheBoard) {
    boot(2);
    DEVICE_OBJECT* function = board_functions()[1];
    PciBusDriver::Resources lists = io().bus_driver()->resources(function);
    // The raw and translated lists are byte buffers holding CM_RESOURCE_LIST structures, read here
    // through casts; the first full descriptor of each is used.
    ASSERT_FALSE(lists.raw.empty());
    const auto* raw = reinterpret_cast<const CM_RESOURCE_LIST*>(lists.raw.data());
    const auto* translated = reinterpret_cast<const CM_RESOURCE_LIST*>(lists.translated.data());
    // Board 1 gets three descriptors in this order: the memory window, the register window and the
    // interrupt.
    ASSERT_EQ(raw->List[0].PartialResourceList.Count, 3u);
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* r = raw->List[0].PartialResourceList.PartialDescriptors;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* t = translated->List[0].PartialResourceList.PartialDescriptors;
    const platform::BoardModel& board = machine->board(1);
    EXPECT_EQ(r[0].Type, CmResourceTypeMemory);
    EXPECT_EQ(r[0].u.Memory.Length, board.memory_window_size());
    EXPECT_EQ(static_cast<uint64_t>(r[0].u.Memory.Start.QuadPart), board.memory_window_address());
    // The register window is 0x1000 bytes, and its translated start is the board's register
    // address.
    EXPECT_EQ(r[1].u.Memory.Length, 0x1000u);
    EXPECT_EQ(static_cast<uint64_t>(t[1].u.Memory.Start.QuadPart), board.register_window_address());
    EXPECT_EQ(r[2].Type, CmResourceTypeInterrupt);
    EXPECT_EQ(r[2].u.Interrupt.Level, board.interrupt_line());
    EXPECT_EQ(t[2].u.Interrupt.Vector, 0x30u + board.interrupt_line());
    EXPECT_GT(t[2].u.Interrupt.Level, DISPATCH_LEVEL);
    // The driver's start took the register window from them.
    EXPECT_EQ(record_of(function)->hw_mapping.register_physical, board.register_window_address());
}

}  // namespace
}  // namespace shell_test
