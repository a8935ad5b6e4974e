// The PCI walk over the machine and the PCI status dump.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "debug/pci_dump.h"
#include "debug_fixture.h"

namespace {

using namespace debug_test;

class PciDump : public DebugTest {};

TEST_F(PciDump, WalkFindsEveryFunctionOnceAndEndsOnce) {
    MachineConfig config;
    config.boards.resize(3);
    config.boards[0].dual = true;  // boards 0 and 1 are the halves of a dual board
    build(std::move(config));
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);
    std::vector<std::tuple<int, int, int>> found;
    {
        platform::Process::Scope scope(*client);
        int16_t bus = -1, slot = -1, function = 0;
        for (int guard = 0; guard < 64; ++guard) {
            kx7350_find_next_PCI_device(board_record(0), &bus, &slot, &function);
            if (bus == -1 && slot == -1) break;
            found.emplace_back(bus, slot, function);
        }
    }
    // Host bridge, the other device, each board's bridge, the dual board's two ASICs, the single
    // board's ASIC.
    const std::vector<std::tuple<int, int, int>> expected = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0},
                                                             {1, 0, 0}, {1, 1, 0}, {2, 0, 0}};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(count_of(log(), "No more devices in system"), 1u);
}

TEST_F(PciDump, StatusLinesOfABoardWhoseBridgeIsUnknown) {
    boot(1);
    per_device* pdev = board_record(0);
    platform::Process::Scope scope(*client);
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    const uint16_t bridge_bus = pdev->bridge_bus;
    const uint16_t bridge_slot = pdev->bridge_slot;
    kx7350_debug_dump_PCI(pdev, KX7350_PRIVATE_OPEN, KX7350_DUMP_PCI_STATUS);
    pdev->bridge_bus = pdev->bridge_slot = 0xFFFF;
    kx7350_debug_dump_PCI(pdev, KX7350_PRIVATE_OPEN, KX7350_DUMP_PCI_STATUS);
    pdev->bridge_bus = bridge_bus;
    pdev->bridge_slot = bridge_slot;
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    // The started board is a bus master with its memory window on; the known bridge answers.
    EXPECT_EQ(count_of(log(), "KC7350 PCI status          : 0x"), 2u);
    EXPECT_EQ(count_of(log(), "BMASTER MEM \r\n"), 2u);
    EXPECT_EQ(count_of(log(), "Bridge primary PCI status  : 0x"), 2u);
    EXPECT_EQ(count_of(log(), "Bridge primary PCI status  : 0xFFFFFFFF  Det_PERR Sig_SERR Rec_MA Rec_TA Sig_TA Rec_PERR "
                              "BMASTER MEM IO \r\n"),
              1u);
    EXPECT_EQ(count_of(log(), "Bridge secondary PCI status: 0xFFFFFFFF  Det_PERR Rec_SERR Rec_MA Rec_TA Sig_TA Sig_PERR \r\n"),
              1u);
}

}  // namespace
