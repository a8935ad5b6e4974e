// Configuration cycles of mechanism #1 and the write-back of saved configuration dwords.
#include "hwctl/config_cycles.h"

#include "core/records.h"
#include "hwctl/registers.h"

namespace {

constexpr uint32_t kCommandDword = 1;  // 0x04, as an index into the saved dwords

uint32_t kx7350_config_address(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    return KX7350_PCI_CONFIG_ENABLE + (bus << 16) + (device << 11) + (function << 8) + offset;
}

}  // namespace

// Raising to DISPATCH_LEVEL keeps this processor's own threads out of a cycle; the driver-wide
// spin lock (which raises to that level itself) keeps out every other processor's cycles, so no
// other address can land in the latch between a cycle's address and its data.
uint32_t kx7350_config_cycle_read(uint32_t bus, uint32_t device, uint32_t function,
                                  uint32_t offset) {
    KIRQL previous;
    KeAcquireSpinLock(&kx7350_host()->pci_config_lock, &previous);
    WRITE_PORT_ULONG(KX7350_PCI_CONFIG_ADDRESS_PORT,
                     kx7350_config_address(bus, device, function, offset));
    uint32_t value = READ_PORT_ULONG(KX7350_PCI_CONFIG_DATA_PORT);
    WRITE_PORT_ULONG(KX7350_PCI_CONFIG_ADDRESS_PORT, 0);
    KeReleaseSpinLock(&kx7350_host()->pci_config_lock, previous);
    return value;
}

void kx7350_config_cycle_write(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                               uint32_t value) {
    KIRQL previous;
    KeAcquireSpinLock(&kx7350_host()->pci_config_lock, &previous);
    WRITE_PORT_ULONG(KX7350_PCI_CONFIG_ADDRESS_PORT,
                     kx7350_config_address(bus, device, function, offset));
    WRITE_PORT_ULONG(KX7350_PCI_CONFIG_DATA_PORT, value);
    WRITE_PORT_ULONG(KX7350_PCI_CONFIG_ADDRESS_PORT, 0);
    KeReleaseSpinLock(&kx7350_host()->pci_config_lock, previous);
}

void kx7350_config_restore(uint32_t bus, uint32_t slot, const uint32_t saved[KX7350_CONFIG_DWORDS],
                           uint32_t command) {
    for (uint32_t i = 0; i < KX7350_CONFIG_DWORDS; ++i) {
        const uint32_t value =
            i == kCommandDword ? saved[i] & ~KX7350_PCI_COMMAND_MEMORY_AND_MASTER : saved[i];
        kx7350_config_cycle_write(bus, slot, 0, 4 * i, value);
    }
    kx7350_config_cycle_write(bus, slot, 0, 4 * kCommandDword, command);
}
