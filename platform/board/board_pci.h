// The board ASIC's PCI function: identity, the memory window BAR0 (64-bit, prefetchable, at
// 0x10) and the register window (32-bit, 4 KB, at 0x18), interrupt pin A and a writable
// device-specific dword at 0x40. Changes of the command register and the BARs move the
// windows on the physical bus; a bus reset returns the board to its power-on state.
#pragma once

#include <memory>

#include "platform/pci/pci_function.h"

namespace platform {

class BoardCore;

class BoardPciFunction : public PciFunction {
public:
    static constexpr uint32_t kMemoryBar = 0x10;
    static constexpr uint32_t kRegisterBar = 0x18;
    static constexpr uint32_t kDeviceControl = 0x40;
    static constexpr uint32_t kDeviceControlPowerOn = 0x00008080;
    static constexpr uint32_t kClassCode = 0x038000;  // display controller, other

    BoardPciFunction(std::weak_ptr<BoardCore> core, uint16_t vendor_id, uint16_t device_id, uint8_t revision,
                     uint16_t subsystem_id, uint64_t window_bytes);

protected:
    void after_write(uint32_t offset, uint32_t length) override;
    void after_reset() override;

private:
    void report();

    std::weak_ptr<BoardCore> core_;
};

// The board memory behind part of a device range, for mappings that can share it.
class DirectMappable {
public:
    virtual ~DirectMappable() = default;
    // How many bytes from `offset` on (at most `bytes`) are board memory seen directly, with the
    // memory object and the position in it; 0 when none are.
    virtual uint64_t direct_backing(uint64_t offset, uint64_t bytes, int* fd, uint64_t* fd_offset) = 0;
};

}  // namespace platform
