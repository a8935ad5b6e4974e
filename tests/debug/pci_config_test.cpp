// The PCI configuration-access diagnostic through a client's handle: the walk, the board's own
// functions, refusals that make no configuration cycle (the machine counts port accesses),
// cycles of several threads and a bridge tuning that never mix, and the ASIC reset.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "diag_fixture.h"
#include "platform/pci/pci_function.h"

namespace {

using namespace debug_test;
using platform::PciLocation;
using platform::RegistryValue;

// The read kind. Elsewhere in this file, kinds 0 and 4 are refused, and kind 3 asks for the ASIC
// reset.
constexpr uint32_t kRead = KX7350_PCI_CONFIG_READ;

// Fields in order: status, kind, dev_no, bus, slot, function, offset, value. Status starts at
// 0xDEAD, so a reply of 0 shows the driver wrote it. The value 0xC0FFEE lets a refused request be
// checked for leaving it as passed in.
Kx7350_diag_pci_config_access pci_record(int16_t dev_no, uint32_t kind, uint32_t offset, int16_t bus = 0,
                                         int16_t slot = 0, int16_t func = 0, uint32_t value = 0xC0FFEE) {
    return Kx7350_diag_pci_config_access{0xDEAD, kind, dev_no, bus, slot, func, offset, value};
}

class PciConfig : public DiagTest {
protected:
    // Sends the record through the open's handle and gives back the record as the reply left it.
    Kx7350_diag_pci_config_access pci_ask(const Open& o, Kx7350_diag_pci_config_access record) {
        return ask(o, KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS, record);
    }
    // Where a board's ASIC sits on the machine's bus.
    PciLocation asic_of(unsigned board) {
        // Matches by the board's own function object, not by identifiers, so two boards with equal
        // identifiers are still told apart. With no match it records a failure and returns a
        // default location that callers go on using.
        for (const PciLocation& at : pci().locations())
            if (pci().function(at) == machine->board(board).pci_function()) return at;
        ADD_FAILURE() << "board " << board << " is not on the bus";
        return {};
    }
    // Configuration reads made as cycles of the bus, so that they never meet another thread's.
    uint32_t config32(PciLocation at, uint32_t offset) {
        // Preset to all ones, so a read that moves fewer than 4 bytes leaves a value no real
        // identifier matches, besides failing the count check.
        uint32_t value = 0xFFFFFFFF;
        EXPECT_EQ(pci().read_config(at, offset, &value, 4), 4u);
        return value;
    }
    uint8_t config8(PciLocation at, uint32_t offset) {
        uint8_t value = 0xFF;
        EXPECT_EQ(pci().read_config(at, offset, &value, 1), 1u);
        return value;
    }
    // The vendor and device identifiers of every function, by position.
    std::map<std::tuple<int, int, int>, uint32_t> identifiers() {
        std::map<std::tuple<int, int, int>, uint32_t> ids;
        // The map orders its keys by bus, then device, then function. The first test needs the
        // walk to meet functions in exactly that order.
        for (const PciLocation& at : pci().locations()) ids[{at.bus, at.device, at.function}] = config32(at, 0);
        return ids;
    }
    // A whole walk with kind 1 at offset 0: the functions met, in order, with what they read.
    std::vector<std::pair<std::tuple<int, int, int>, uint32_t>> walk(const Open& o) {
        std::vector<std::pair<std::tuple<int, int, int>, uint32_t>> met;
        // Bus and slot of -1 start the walk. Each reply's position becomes the next request's
        // start because the whole record is sent back. A reply of -1, -1 ends the walk, and the
        // guard caps a walk that never ends.
        Kx7350_diag_pci_config_access record = pci_record(KX7350_PCI_DEV_NEXT, kRead, 0, -1, -1, 0);
        for (int guard = 0; guard < 4096; ++guard) {
            record = pci_ask(o, record);
            EXPECT_EQ(record.status, 0u);
            // The end marker is checked before the push, so the final reply is not counted as a
            // function.
            if (record.bus_no == -1 && record.slot_no == -1) break;
            met.push_back({{record.bus_no, record.slot_no, record.func_no}, record.value});
        }
        return met;
    }
};

TEST_F(PciConfig, AWalkMeetsTheMachinesFunctionsAndTheBoardsOwnAreNamedDirectly) {
    // Two boards, so the walk has to pass both ASICs and their bridges.
    boot_with(2);
    const auto ids = identifiers();
    const auto met = walk(first());
    ASSERT_EQ(met.size(), ids.size());
    auto expected = ids.begin();
    for (const auto& [at, value] : met) {
        EXPECT_EQ(at, expected->first);
        EXPECT_EQ(value, expected->second);
        ++expected;
    }

    const PciLocation asic = asic_of(0);
    // The position passed in, 9, 9, 9, is ignored. The reply carries the ASIC's real bus and slot
    // with function 0, and the value holds the device identifier in the high half and the vendor
    // identifier in the low half.
    const Kx7350_diag_pci_config_access ids_read = pci_ask(first(), pci_record(KX7350_PCI_DEV_ASIC, kRead, 0, 9, 9, 9));
    EXPECT_EQ(ids_read.status, 0u);
    EXPECT_EQ(ids_read.value, uint32_t{KX7350_PCI_DEVICE_ID} << 16 | KX7350_PCI_VENDOR_ID);
    EXPECT_EQ(std::make_tuple(ids_read.bus_no, ids_read.slot_no, ids_read.func_no),
              std::make_tuple(int16_t{asic.bus}, int16_t{asic.device}, int16_t{0}));
    // Bits 1-0 of the offset are ignored.
    const Kx7350_diag_pci_config_access line = pci_ask(first(), pci_record(KX7350_PCI_DEV_ASIC, kRead, 0x3F));
    EXPECT_EQ(line.value, config32(asic, 0x3C));

    // A write through the bridge's position: its latency timer and cache line size.
    Kx7350_diag_pci_config_access bridge = pci_ask(first(), pci_record(KX7350_PCI_DEV_BRIDGE, kRead, 0x0C));
    ASSERT_EQ(bridge.status, 0u);
    // The upper half (header type and BIST at 0x0E-0x0F) is kept. Byte 0x0D, the latency timer,
    // becomes 0x20, and byte 0x0C, the cache line size, becomes 0x08.
    const uint32_t tuned = (bridge.value & 0xFFFF0000u) | 0x2008;
    bridge = pci_ask(first(), pci_record(KX7350_PCI_DEV_BRIDGE, KX7350_PCI_CONFIG_WRITE, 0x0C, 0, 0, 0, tuned));
    EXPECT_EQ(bridge.status, 0u);
    // The write's reply names the bridge's position, so the result is read back straight from the
    // bus rather than through the driver.
    const PciLocation at{static_cast<uint8_t>(bridge.bus_no), static_cast<uint8_t>(bridge.slot_no), 0};
    EXPECT_EQ(config32(at, 0x0C) & 0xFFFF, 0x2008u);
}

TEST_F(PciConfig, BadPositionsAndArgumentsAreRefusedBeforeAnyConfigurationCycle) {
    boot_with(1);
    const PciLocation asic = asic_of(0);
    const int16_t bus = asic.bus;
    const int16_t slot = asic.device;
    struct Row {
        const char* what;
        Kx7350_diag_pci_config_access record;
    };
    // Each row breaks exactly one field. The bus is above 255 or below -1, the slot above 31, the
    // function above 7, or the offset past the 256-byte space. The offset rows include the ASIC
    // form and a walk, whose positions the driver would otherwise choose itself.
    const Row rows[] = {
        {"bus 256", pci_record(KX7350_PCI_DEV_AT, kRead, 0, 256, slot, 0)},
        {"bus -2", pci_record(KX7350_PCI_DEV_AT, kRead, 0, -2, slot, 0)},
        {"slot 32", pci_record(KX7350_PCI_DEV_AT, kRead, 0, bus, 32, 0)},
        {"function 8", pci_record(KX7350_PCI_DEV_AT, KX7350_PCI_CONFIG_WRITE, 0, bus, slot, 8)},
        {"offset 0x100", pci_record(KX7350_PCI_DEV_ASIC, KX7350_PCI_CONFIG_WRITE, 0x100)},
        {"offset 0xFFFFFFFC", pci_record(KX7350_PCI_DEV_AT, kRead, 0xFFFFFFFC, bus, slot, 0)},
        {"a walk with offset 0x100", pci_record(KX7350_PCI_DEV_NEXT, kRead, 0x100, bus, slot, 0)},
        {"dev_no 3", pci_record(3, kRead, 0)},
        {"dev_no -2", pci_record(-2, kRead, 0)},
        {"kind 0", pci_record(KX7350_PCI_DEV_AT, 0, 0, bus, slot, 0)},
        {"kind 4", pci_record(KX7350_PCI_DEV_ASIC, 4, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Taken before each request, so any configuration cycle the refusal made shows as a
        // difference in the count.
        const uint64_t cycles = pci().port_accesses();
        const Kx7350_diag_pci_config_access got = pci_ask(first(), row.record);
        EXPECT_EQ(got.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
        EXPECT_EQ(got.value, 0xC0FFEEu);
        EXPECT_EQ(pci().port_accesses(), cycles) << "no configuration cycle";
        // Only these dev_no forms are checked for handing the position back unchanged.
        if (row.record.dev_no <= KX7350_PCI_DEV_AT) {
            EXPECT_EQ(std::make_tuple(got.bus_no, got.slot_no, got.func_no),
                      std::make_tuple(row.record.bus_no, row.record.slot_no, row.record.func_no));
        }
    }
    EXPECT_EQ(count_of(log(), "Device Number bad, dev_no = 3"), 1u);
    EXPECT_EQ(count_of(log(), "sub-function bad, kind = 0"), 1u);
    // The board's own functions still answer, with cycles.
    const uint64_t cycles = pci().port_accesses();
    EXPECT_EQ(pci_ask(first(), pci_record(KX7350_PCI_DEV_ASIC, kRead, 0)).status, 0u);
    EXPECT_GT(pci().port_accesses(), cycles);
}

TEST_F(PciConfig, WalkersAndABridgeTuningNeverSeeEachOthersCycles) {
    // These values are what board 1's start writes to its bridge. The final read expects 0x40 in
    // the latency-timer byte and 0x10 in the cache-line byte, i.e. 0x4010.
    boot_with(2, {{"PCI_BR_LT", RegistryValue::dword(0x40)}, {"PCI_BR_CLS", RegistryValue::dword(0x10)}});
    const auto ids = identifiers();
    std::atomic<bool> tuning{true};
    std::atomic<unsigned> wrong{0};
    std::atomic<unsigned> walks{0};
    // Each walker opens its own client of board 0. A cycle whose address came from one thread and
    // whose data from another would show as a value different from the one the bus reported before
    // any thread ran.
    auto walker = [&] {
        const Open mine = open_client(0);
        while (tuning.load()) {
            // One walk, then every function read again by its position, many times over.
            const auto met = walk(mine);
            for (int round = 0; round < 20; ++round) {
                for (const auto& [at, value] : met) {
                    auto expected = ids.find(at);
                    // The walk's value is compared with the baseline, and the reread by position
                    // is compared with the walk's value, so a mix in either request is counted.
                    if (expected == ids.end() || expected->second != value) ++wrong;
                    const auto [bus, slot, func] = at;
                    const Kx7350_diag_pci_config_access again = pci_ask(
                        mine, pci_record(KX7350_PCI_DEV_AT, kRead, 0, static_cast<int16_t>(bus),
                                         static_cast<int16_t>(slot), static_cast<int16_t>(func)));
                    if (again.status != 0 || again.value != value) ++wrong;
                }
            }
            ++walks;
        }
    };
    std::thread first_walker(walker);
    std::thread second_walker(walker);
    // Board 1's start tunes its bridge with two cycles each time.
    unsigned starts = 0;
    // Keeps restarting board 1 for at least 10 starts and until the walkers have finished 6 walks
    // between them. It stops after about 200 starts, so a stalled walker cannot hold the test
    // forever.
    for (; starts < 10 || walks.load() < 6; ++starts) {
        ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);
        ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);
        if (starts > 200) break;
    }
    // The walkers finish the walk they are in, then return.
    tuning = false;
    first_walker.join();
    second_walker.join();
    EXPECT_EQ(wrong.load(), 0u) << "over " << walks.load() << " walks and " << starts << " starts";
    // The read goes through a fresh client of board 1, the board that was restarted.
    Kx7350_diag_pci_config_access tuned = pci_ask(open_client(1), pci_record(KX7350_PCI_DEV_BRIDGE, kRead, 0x0C));
    EXPECT_EQ(tuned.value & 0xFFFF, 0x4010u) << "the starts tuned the bridge";
}

TEST_F(PciConfig, AnAsicResetRestoresTheWindowsAndAFullResetMakesTheBoardUsable) {
    MachineConfig config;
    config.stall_scale = 0.01;
    boot(1, std::move(config));
    handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    const PciLocation asic = asic_of(0);
    // Base address registers 0-2 and the interrupt line dword. The reset has to give back exactly
    // what the bus held before it.
    const uint32_t dwords[] = {0x10, 0x14, 0x18, 0x3C};
    std::map<uint32_t, uint32_t> before;
    for (uint32_t offset : dwords) before[offset] = config32(asic, offset);
    // A nonzero scratch value, so the power-on state after the reset shows as 0.
    ASSERT_EQ(reg(first(), Scratch0, KX7350_SIM_WRITE, 4, 0x1234).status, 0u);

    const uint64_t cycles = pci().port_accesses();
    // Kind 3 with a meaningless position of 7, 7, 7. The reply names the ASIC's position and
    // leaves the value as passed in.
    const Kx7350_diag_pci_config_access reset = pci_ask(first(), pci_record(KX7350_PCI_DEV_ASIC, 3, 0, 7, 7, 7));
    EXPECT_EQ(reset.status, 0u);
    EXPECT_EQ(reset.value, 0xC0FFEEu);
    EXPECT_EQ(std::make_tuple(reset.bus_no, reset.slot_no, reset.func_no),
              std::make_tuple(int16_t{asic.bus}, int16_t{asic.device}, int16_t{0}));
    EXPECT_GT(pci().port_accesses(), cycles);
    // The bus reset brought the ASIC to its power-on state; its windows, command register and
    // interrupt line were given back.
    EXPECT_EQ(machine->board(0).register_value(Scratch0), 0u);
    for (uint32_t offset : dwords) EXPECT_EQ(config32(asic, offset), before[offset]) << "dword " << offset;
    // Low half 6 is memory space and bus master enabled, with I/O space off.
    EXPECT_EQ(config32(asic, 0x04) & 0xFFFF, 6u);
    EXPECT_NE(machine->board(0).register_window_address(), 0u);

    // After the ASIC reset, a full reset, a configuration read and one event's round trip show the
    // board is usable again.
    full_reset(handle);
    Kx7350_dr_configuration configuration{};
    configuration = ask(first(), KX7350_DR_IOCTL_CONFIGURATION_GET, configuration);
    EXPECT_EQ(configuration.status, 0u);
    const uint32_t event = issue(0, {}, client_index());
    ASSERT_NE(event, KX7350_EVENT_ID_NONE);
    const Kx7350_dr_sync sync = kx7350_test::sync(first(), {event}, 10000);
    EXPECT_EQ(sync.status, 0u);
    EXPECT_EQ(sync.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
}

// The ASIC reset ends with the driver's own full reset: the event its queue held (a block that
// waits for a value Scratch0 never takes) is retired as failed at once, the interrupt mask is
// back, and the next event completes without any time-out or reset request in between.
TEST_F(PciConfig, AfterAnAsicResetThePendingWorkIsFailedAndTheBoardWorksAtOnce) {
    MachineConfig config;
    config.stall_scale = 0.01;
    boot(1, std::move(config));
    handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    // Recorded before the reset so that the mask's restoration can be checked after it.
    const uint32_t mask = machine->board(0).register_value(InterruptMask);
    ASSERT_NE(mask, 0u);
    const uint32_t stuck = issue(0, {0x3000000000053210ull}, client_index());  // SyncReg Scratch0 EQ 5
    ASSERT_NE(stuck, KX7350_EVENT_ID_NONE);
    // The event is still held before the reset, so its retirement afterwards comes from the reset.
    EXPECT_EQ(slot_of(stuck).in_use, 1u);

    const Kx7350_diag_pci_config_access reset = pci_ask(first(), pci_record(KX7350_PCI_DEV_ASIC, 3, 0));
    EXPECT_EQ(reset.status, 0u);
    const event_slot retired = slot_of(stuck);
    EXPECT_EQ(retired.in_use, 0u) << "retired by the reset";
    EXPECT_EQ(retired.failed, 1u);
    EXPECT_EQ(machine->board(0).register_value(InterruptMask), mask);

    const uint32_t event = issue(0, {}, client_index());
    ASSERT_NE(event, KX7350_EVENT_ID_NONE);
    // Log position before the wait, so only messages written from here on are searched for errors.
    const std::size_t mark = log().size();
    const Kx7350_dr_sync sync = kx7350_test::sync(first(), {event}, 10000);
    EXPECT_EQ(sync.status, 0u);
    EXPECT_EQ(sync.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
    EXPECT_EQ(count_of(log().substr(mark), "ERROR"), 0u) << log().substr(mark);
}

TEST_F(PciConfig, WithoutABridgeTheResetAndTheBridgePositionMakeNoCycle) {
    MachineConfig config;
    config.boards.resize(1);
    // Built without loading the driver, so the bus can be changed before the board's start looks
    // for its bridge.
    build(std::move(config));
    // The bridge no longer claims the ASIC's bus alone, so the start finds no bridge.
    const PciLocation asic = asic_of(0);
    for (const PciLocation& at : pci().locations()) {
        // The low 7 bits of the header type, with the multifunction bit masked off, tell a bridge
        // apart from other functions.
        const bool bridge = (config8(at, platform::pci::kHeaderType) & 0x7F) == platform::pci::kHeaderTypeBridge;
        if (!bridge || config8(at, platform::pci::kSecondaryBus) != asic.bus) continue;
        const uint8_t wider = static_cast<uint8_t>(asic.bus + 1);
        // Raising the subordinate bus by one makes the bridge's range cover more than the ASIC's
        // bus.
        EXPECT_EQ(pci().write_config(at, platform::pci::kSubordinateBus, &wider, 1), 1u);
    }
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    handle = open_board(0);
    ASSERT_TRUE(handle.valid());

    const uint64_t cycles = pci().port_accesses();
    // Status is still 0, but the position comes back as -1, -1 and the log says no bridge was
    // found.
    const Kx7350_diag_pci_config_access reset = pci_ask(first(), pci_record(KX7350_PCI_DEV_ASIC, 3, 0));
    EXPECT_EQ(reset.status, 0u);
    EXPECT_EQ(reset.bus_no, -1);
    EXPECT_EQ(reset.slot_no, -1);
    EXPECT_EQ(count_of(log(), "Bridge not found. Can't reset ASIC."), 1u);
    // The bridge form is refused outright, and neither request makes a configuration cycle.
    const Kx7350_diag_pci_config_access read = pci_ask(first(), pci_record(KX7350_PCI_DEV_BRIDGE, kRead, 0));
    EXPECT_EQ(read.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ARG));
    EXPECT_EQ(read.value, 0xC0FFEEu);
    EXPECT_EQ(pci().port_accesses(), cycles);
}

}  // namespace
