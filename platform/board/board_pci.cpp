/*
 * Builds the board's PCI configuration header and tells the core about every change that moves its
 * windows. Writes that touch the command register or either BAR, and bus resets, lead to one
 * report of the command value and both decoded BAR addresses. The core is held weakly, so once it
 * is gone a report or reset of this function does nothing.
 */
#include "board_pci.h"

#include "board_core.h"

namespace platform {

BoardPciFunction::BoardPciFunction(std::weak_ptr<BoardCore> core, uint16_t vendor_id, uint16_t device_id,
                                   uint8_t revision, uint16_t subsystem_id, uint64_t window_bytes)
    : core_(std::move(core)) {
    init_header(vendor_id, device_id, revision, kClassCode, pci::kHeaderTypeDevice);
    // BAR0 is 64-bit, so it spans 0x10 to 0x17. That is why the register BAR sits at 0x18.
    init_memory_bar(kMemoryBar, window_bytes, true, true);
    init_memory_bar(kRegisterBar, BoardModel::kRegisterWindowSize, false, false);
    init16(pci::kSubsystemVendorId, vendor_id);
    init16(pci::kSubsystemId, subsystem_id);
    init8(pci::kInterruptLine, 0, 0xFF);
    init8(pci::kInterruptPin, 1);
    init32(kDeviceControl, kDeviceControlPowerOn, 0xFFFFFFFF);
    // Sealed last, so a bus reset restores everything set above.
    seal_power_on_image();
}

void BoardPciFunction::after_write(uint32_t offset, uint32_t length) {
    uint32_t end = offset + length;
    // The half-open range [offset, end) is tested for overlap with the two command bytes. A
    // one-byte write at kCommand + 1 counts.
    bool command = offset < pci::kCommand + 2 && end > pci::kCommand;
    // The BAR span is 0x10 to 0x1B. A 4-byte write at 0x0C ends at 0x10, which is not past 0x10,
    // so it is no BAR write.
    bool bars = offset < kRegisterBar + 4 && end > kMemoryBar;
    if (command || bars) report();
}

void BoardPciFunction::after_reset() {
    // The core takes its power-on state first, so the report that follows hands it the reset
    // command value and BARs rather than the old ones.
    if (auto core = core_.lock()) core->pci_power_on_reset();
    report();
}

void BoardPciFunction::report() {
    if (auto core = core_.lock())
        core->pci_config_changed(read16(pci::kCommand), bar_address(kMemoryBar, true),
                                 bar_address(kRegisterBar, false));
}

}  // namespace platform
