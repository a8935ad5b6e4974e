// The board's on-board PCI-to-PCI bridge and its peer board on the same bus.
#include "core/records.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr uint16_t kNoLocation = 0xFFFF;
constexpr uint32_t kAbsent = 0xFFFFFFFF;
constexpr uint32_t kHeaderTypeBridge = 1;
constexpr int16_t kHighestPeerBus = 128;

// One configuration dword of function 0 of a device; an absent function leaves all ones.
uint32_t kx7350_config_dword(uint32_t bus, uint32_t device, uint32_t offset) {
    uint32_t value = kAbsent;
    HalGetBusDataByOffset(PCIConfiguration, bus, device & 0x1F, &value, offset, sizeof value);
    return value;
}

}  // namespace

int kx7350_find_zephor_bridge(per_device* pdev, uint16_t bus) {
    // Only buses below the board's can lead to it; the counter is signed so that bus 0 (and an
    // unknown bus, 0xFFFF) search nothing.
    for (int16_t candidate_bus = static_cast<int16_t>(bus - 1); candidate_bus >= 0; --candidate_bus) {
        for (uint32_t device = 0; device < 32; ++device) {
            if (kx7350_config_dword(candidate_bus, device, 0x00) == kAbsent) continue;
            uint32_t header = kx7350_config_dword(candidate_bus, device, 0x0C);
            if (((header >> 16) & 0x7F) != kHeaderTypeBridge) continue;
            uint32_t buses = kx7350_config_dword(candidate_bus, device, 0x18);
            uint32_t secondary = (buses >> 8) & 0xFF;
            uint32_t subordinate = (buses >> 16) & 0xFF;
            if (subordinate == secondary && secondary == bus) {
                pdev->bridge_bus = static_cast<uint16_t>(candidate_bus);
                pdev->bridge_slot = static_cast<uint16_t>(device);
                KX7350_LOG(LOG_DETAIL, "Found KX7350 bridge at bus 0x%X, slot 0x%X\n", candidate_bus, device);
                return KX7350_DR_OK;
            }
        }
    }
    KX7350_LOG(LOG_DETAIL, "Bridge not found\n");
    return KX7350_DR_ERR_FAILED;
}

int32_t kx7350_find_peer_kx7350(per_device* pdev) {
    if (pdev->pci_bus == kNoLocation || static_cast<int16_t>(pdev->pci_bus) > kHighestPeerBus) {
        KX7350_LOG(LOG_DETAIL, "Can't find peer, bus number unknown.\n");
        __atomic_store_n(&pdev->peer_index, -1, __ATOMIC_RELAXED);
        return -1;
    }
    per_host* host = kx7350_host();
    for (uint32_t slot = 0; slot < KX7350_MAX_BOARDS; ++slot) {
        if (slot == pdev->per_device_index) continue;
        per_device* other = __atomic_load_n(&host->board_table[slot], __ATOMIC_ACQUIRE);
        if (!other || other->pci_bus != pdev->pci_bus) continue;
        // Written without the boards' mutexes; readers take the value whole.
        __atomic_store_n(&other->peer_index, static_cast<int32_t>(pdev->per_device_index), __ATOMIC_RELAXED);
        __atomic_store_n(&pdev->peer_index, static_cast<int32_t>(slot), __ATOMIC_RELAXED);
        KX7350_LOG(LOG_DETAIL, "Device %d peers with device %d on bus %d\n", pdev->per_device_index, slot,
                   pdev->pci_bus);
        return static_cast<int32_t>(slot);
    }
    KX7350_LOG(LOG_DETAIL, "No peer device found\n");
    __atomic_store_n(&pdev->peer_index, -1, __ATOMIC_RELAXED);
    return -1;
}
