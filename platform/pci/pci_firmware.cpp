/*
 * Builds the PCI side of the machine in one pass and plays firmware for it. Bus 0 gets two plain
 * functions. Each board entry, or each dual pair, gets a bridge and a bus of its own, with one
 * BoardModel function per half. Each ASIC then gets addresses from three cursors: register windows
 * counting up from the hole start, memory windows counting up from 16 MB above it, and memory
 * windows counting up from 4 GB once the low area is full. Addresses, interrupt line and command
 * bits are written through the bus like any configuration write, so each function's write masks
 * decide what is kept. The bus is handed to the caller only after every board is placed.
 */
#include "pci_firmware.h"

#include <algorithm>
#include <stdexcept>

#include "pci_bus.h"
#include "platform/board/board_model.h"
#include "platform/board/board_pci.h"
#include "platform/machine.h"
#include "platform/memory/host_memory.h"
#include "platform/memory/physical_space.h"

namespace platform {

namespace {

constexpr uint64_t kRegisterArea = 16ull << 20;  // start of the hole: register windows
constexpr uint64_t kHoleEnd = 0xFE000000ull;     // leave the top of the 4 GB space alone
constexpr uint64_t kHigh = 0x100000000ull;

// Rounds up to a multiple: align_up(0x1234567, 16 MB) is 0x2000000.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void write32(PciBus& bus, PciLocation location, uint32_t offset, uint32_t value) {
    bus.write_config(location, offset, &value, 4);
}

}  // namespace

void check_pci_machine(const MachineConfig& config) {
    // The limit counts configuration entries, so a dual board uses two of the eight.
    if (config.boards.size() > kMaxBoards) throw std::invalid_argument("more than 8 boards");
    for (size_t i = 0; i < config.boards.size(); ++i) {
        std::string error = BoardModel::config_error(config.boards[i]);
        if (!error.empty()) throw std::invalid_argument("board " + std::to_string(i) + ": " + error);
        // A dual entry takes the next entry as its second half, and the loop steps over it. For
        // [dual, x, single], entries 0 and 2 are checked.
        if (config.boards[i].dual) {
            if (i + 1 >= config.boards.size())
                throw std::invalid_argument("dual board " + std::to_string(i) + " has no second half");
            ++i;  // the second half
        }
    }
}

void build_pci_machine(const MachineConfig& config, PhysicalSpace& physical, std::unique_ptr<PciBus>* bus_out,
                       std::vector<std::unique_ptr<BoardModel>>* boards,
                       const std::vector<std::shared_ptr<BoardMemory>>& memories) {
    check_pci_machine(config);

    auto bus = std::make_unique<PciBus>();
    // Class 0x060000: host bridge; class 0x020000: network controller.
    bus->add({0, 0, 0}, std::make_shared<PciPlainFunction>(kHostBridgeVendorId, kHostBridgeDeviceId, 1, 0x060000));
    bus->add({0, 1, 0}, std::make_shared<PciPlainFunction>(kOtherDeviceVendorId, kOtherDeviceDeviceId, 1, 0x020000));

    // When RAM reaches past kDeviceHoleBase, the hole starts above it on a 16 MB boundary. For
    // example, RAM of 0xC0800000 bytes gives a hole at 0xC1000000.
    uint64_t hole = align_up(std::max<uint64_t>(PhysicalSpace::kDeviceHoleBase, physical.ram().size()), kRegisterArea);
    uint64_t next_register = hole;
    uint64_t next_low_window = hole + kRegisterArea;
    uint64_t next_high_window = kHigh;

    uint8_t secondary = 1;
    uint8_t bridge_device = 2;
    // secondary and bridge_device advance once per bridge, while i advances per half in the inner
    // loop. For [single, dual], device 2 leads to bus 1 with an ASIC at device 0, and device 3
    // leads to bus 2 with ASICs at devices 0 and 1.
    for (size_t i = 0; i < config.boards.size(); ++secondary, ++bridge_device) {
        size_t halves = config.boards[i].dual ? 2 : 1;
        bus->add({0, bridge_device, 0},
                 std::make_shared<PciBridge>(kBoardBridgeVendorId, kBoardBridgeDeviceId, 0, secondary, secondary));
        for (size_t h = 0; h < halves; ++h, ++i) {
            BoardConfig board = config.boards[i];
            if (halves == 2 && board.subsystem_id == 0)
                board.subsystem_id = h == 0 ? kDualBoardSubsystemA : kDualBoardSubsystemB;
            auto line = static_cast<uint8_t>(16 + i);
            auto model = std::make_unique<BoardModel>(board, config.vendor_id, line, physical,
                                                      i < memories.size() ? memories[i] : nullptr);
            PciLocation location{secondary, static_cast<uint8_t>(h), 0};
            bus->add(location, model->pci_function());

            uint64_t window = model->memory_window_size();
            uint64_t window_address = 0;
            if (window != 0) {
                // Natural alignment: a 64 MB window with the cursor at 0xC2000000 lands at
                // 0xC4000000. A window that would cross kHoleEnd goes above 4 GB, and the low
                // cursor stays put, so a later smaller window can still fit low.
                uint64_t low = align_up(next_low_window, window);
                if (low + window <= kHoleEnd) {
                    window_address = low;
                    next_low_window = low + window;
                } else {
                    window_address = align_up(next_high_window, window);
                    next_high_window = window_address + window;
                }
            }
            // 0 is written when the board has no window. Low and high dwords are written
            // separately, and read-only bits of the register keep their own values.
            write32(*bus, location, BoardPciFunction::kMemoryBar, static_cast<uint32_t>(window_address));
            write32(*bus, location, BoardPciFunction::kMemoryBar + 4, static_cast<uint32_t>(window_address >> 32));
            write32(*bus, location, BoardPciFunction::kRegisterBar, static_cast<uint32_t>(next_register));
            next_register += BoardModel::kRegisterWindowSize;
            uint8_t interrupt_line = line;
            bus->write_config(location, pci::kInterruptLine, &interrupt_line, 1);
            // Set last, after the addresses are in place, so memory decoding is never enabled with
            // unassigned registers.
            uint16_t command = pci::kCommandMemory | pci::kCommandBusMaster;
            bus->write_config(location, pci::kCommand, &command, 2);
            boards->push_back(std::move(model));
        }
    }
    *bus_out = std::move(bus);
}

}  // namespace platform
