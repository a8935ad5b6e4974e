// The machine's firmware part of PCI: builds the buses and the boards from the configuration
// and assigns bus addresses, the way a computer's firmware does before the system starts.
//
// Bus 0: the host bridge at device 0, another device at device 1 (so that enumeration has
// something to walk), then one on-board bridge per board (or per dual board) from device 2 on,
// each leading to a bus of its own (1, 2, ...) with the ASIC at device 0 and, for a dual board,
// its second ASIC at device 1. Register windows lie in the device hole below 4 GB; memory
// windows lie there too while they fit, naturally aligned, and above 4 GB otherwise. ASIC k
// (in configuration order) gets interrupt line 16 + k.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

struct MachineConfig;
class BoardModel;
class BoardMemory;
class PciBus;
class PhysicalSpace;

constexpr uint16_t kHostBridgeVendorId = 0x1234;
constexpr uint16_t kHostBridgeDeviceId = 0x0001;
constexpr uint16_t kOtherDeviceVendorId = 0x1234;
constexpr uint16_t kOtherDeviceDeviceId = 0x0002;
constexpr uint16_t kBoardBridgeVendorId = 0x5A50;
constexpr uint16_t kBoardBridgeDeviceId = 0x0001;
constexpr uint16_t kDualBoardSubsystemA = 0x1005;
constexpr uint16_t kDualBoardSubsystemB = 0x1006;
constexpr unsigned kMaxBoards = 8;

// Throws std::invalid_argument for a configuration the machine cannot have.
void check_pci_machine(const MachineConfig& config);
// Checks the configuration as above, then builds. Board k takes `memories[k]` as its memory when
// there is one (a machine rebuilt after a crash keeps its boards' memory), else fresh memory.
void build_pci_machine(const MachineConfig& config, PhysicalSpace& physical, std::unique_ptr<PciBus>* bus,
                       std::vector<std::unique_ptr<BoardModel>>* boards,
                       const std::vector<std::shared_ptr<BoardMemory>>& memories = {});

}  // namespace platform
