// The PCI configuration-access diagnostic and the ASIC reset.
#include "debug/pci_config_access.h"

#include "core/copy.h"
#include "core/records.h"
#include "debug/pci_dump.h"
#include "hwctl/big_reset.h"
#include "hwctl/bus_pulse.h"
#include "hwctl/config_cycles.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

constexpr int16_t kNone = -1;
constexpr uint32_t kLastOffset = 0xFF;
constexpr uint32_t kCommandDword = 0x04;
constexpr uint32_t kMemoryBarLow = 0x10;
constexpr uint32_t kMemoryBarHigh = 0x14;
constexpr uint32_t kRegisterBar = 0x18;
constexpr uint32_t kInterruptDword = 0x3C;

bool pci_position_valid(const Kx7350_diag_pci_config_access& record) {
    return record.bus_no >= 0 && record.bus_no <= 255 && record.slot_no >= 0 && record.slot_no <= 31 &&
           record.func_no >= 0 && record.func_no <= 7;
}

uint32_t pci_read_at(const Kx7350_diag_pci_config_access& record, uint32_t offset) {
    return kx7350_config_cycle_read(static_cast<uint32_t>(record.bus_no), static_cast<uint32_t>(record.slot_no),
                                    static_cast<uint32_t>(record.func_no), offset);
}

// Gives the ASIC back its windows, its command register (memory space and bus master only) and
// its interrupt line, from what the driver knows of them.
void restore_windows(per_device* pdev, const uint32_t[KX7350_CONFIG_DWORDS]) {
    const uint32_t bus = pdev->pci_bus;
    const uint32_t slot = pdev->pci_slot;
    const hw_mapping& mapping = pdev->hw_mapping;
    kx7350_config_cycle_write(bus, slot, 0, kMemoryBarLow,
                              static_cast<uint32_t>(mapping.memory_bus));
    kx7350_config_cycle_write(bus, slot, 0, kMemoryBarHigh,
                              static_cast<uint32_t>(mapping.memory_bus >> 32));
    kx7350_config_cycle_write(bus, slot, 0, kRegisterBar,
                              static_cast<uint32_t>(mapping.register_bus));
    kx7350_config_cycle_write(bus, slot, 0, kCommandDword, KX7350_PCI_COMMAND_MEMORY_AND_MASTER);
    const uint32_t line = kx7350_config_cycle_read(bus, slot, 0, kInterruptDword);
    kx7350_config_cycle_write(bus, slot, 0, kInterruptDword,
                              (line & ~0xFFu) | pdev->interrupt_line);
}

// The reset is held 10 ms and the bus settles for 1.5 s, the thread asleep: the reset holds the
// board, so it does not spin meanwhile.
constexpr bus_pulse_plan kAsicReset = {10000, 1500000, true, restore_windows};

// Pulses the secondary bus reset of the board's bridge, which brings back every function behind
// it, this ASIC with its windows, command register and interrupt line. The caller holds the board.
void asic_reset(per_device* pdev, uint32_t per_open_index, Kx7350_diag_pci_config_access* record) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    record->bus_no = static_cast<int16_t>(pdev->bridge_bus);
    record->slot_no = static_cast<int16_t>(pdev->bridge_slot);
    if (record->bus_no == kNone || record->slot_no == kNone) {
        KX7350_LOG(LOG_ERROR, "Bridge not found. Can't reset ASIC.\n");
        return;
    }
    kx7350_bus_pulse(pdev, per_open_index, &kAsicReset);
    record->bus_no = static_cast<int16_t>(pdev->pci_bus);
    record->slot_no = static_cast<int16_t>(pdev->pci_slot);
    // The bus reset emptied the board's queues and cleared its interrupt mask behind the driver's
    // back: the driver's own full reset retires what they held as failed, restarts them and
    // enables the interrupts again, so that the next request finds a working board.
    if (kx7350_board_started(pdev)) kx7350_big_reset(pdev, per_open_index, 1);
}

}  // namespace

int kx7350_ioctl_diag_pci_config_access(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_pci_config_access record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_pci_config_access failed, arg = 0X%X\n",
                   static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    // Each configuration cycle is atomic on its own; only the reset of the ASIC holds the board.
    const bool dword_access = record.kind == KX7350_PCI_CONFIG_READ || record.kind == KX7350_PCI_CONFIG_WRITE;
    uint32_t status = KX7350_DR_OK;
    bool access = true;
    if (record.dev_no < KX7350_PCI_DEV_NEXT || record.dev_no > KX7350_PCI_DEV_BRIDGE) {
        KX7350_LOG(LOG_ERROR, "Device Number bad, dev_no = %d\n", record.dev_no);
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (dword_access && record.offset > kLastOffset) {
        // Refused before a walk moves on, so that the client's position stays where it was.
        KX7350_LOG(LOG_ERROR, "Bad configuration offset 0x%X\n", record.offset);
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (record.dev_no == KX7350_PCI_DEV_NEXT) {
        kx7350_find_next_PCI_device(pdev, &record.bus_no, &record.slot_no, &record.func_no);
        access = record.bus_no != kNone && record.slot_no != kNone;
    } else if (record.dev_no == KX7350_PCI_DEV_ASIC) {
        record.bus_no = static_cast<int16_t>(pdev->pci_bus);
        record.slot_no = static_cast<int16_t>(pdev->pci_slot);
        record.func_no = 0;
    } else if (record.dev_no == KX7350_PCI_DEV_BRIDGE) {
        record.bus_no = static_cast<int16_t>(pdev->bridge_bus);
        record.slot_no = static_cast<int16_t>(pdev->bridge_slot);
        record.func_no = 0;
    }

    if (status == KX7350_DR_OK && access) {
        KX7350_LOG(LOG_DETAIL, "bus_no = %d, slot_no = %d, func_no = %d\n", record.bus_no, record.slot_no,
                   record.func_no);
        const uint32_t offset = record.offset & ~3u;
        if (dword_access && !pci_position_valid(record)) {
            // A board without a bridge, or a position the client made up: a cycle there would
            // reach some other function, or another register of the one named.
            KX7350_LOG(LOG_ERROR, "Bad PCI position, bus_no = %d, slot_no = %d, func_no = %d\n", record.bus_no,
                       record.slot_no, record.func_no);
            status = KX7350_DR_ERR_BAD_ARG;
        } else if (record.kind == KX7350_PCI_CONFIG_READ) {
            record.value = pci_read_at(record, offset);
        } else if (record.kind == KX7350_PCI_CONFIG_WRITE) {
            kx7350_config_cycle_write(static_cast<uint32_t>(record.bus_no), static_cast<uint32_t>(record.slot_no),
                                      static_cast<uint32_t>(record.func_no), offset, record.value);
        } else if (record.kind == KX7350_PCI_CONFIG_ASIC_RESET) {
            per_open* po = kx7350_find_per_open(pdev, per_open_index);
            MUTEX_ENTER(po, pdev->per_device_mutex);
            asic_reset(pdev, per_open_index, &record);
            MUTEX_EXIT(po, pdev->per_device_mutex);
        } else {
            KX7350_LOG(LOG_ERROR, "sub-function bad, kind = %d\n", record.kind);
            status = KX7350_DR_ERR_BAD_ARG;
        }
    }
    record.status = status;
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
