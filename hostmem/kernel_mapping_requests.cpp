// The map and unmap requests of host buffers.
#include "hostmem/hostmem_request_frame.h"
#include "hostmem/hostmem_requests.h"
#include "hostmem/kernel_mapping.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// The lowest slot of kernel_mappings holding `map_id`, or nullptr.
uint32_t* kx7350_kernel_mapping_slot_of(uint32_t map_id) {
    for (uint32_t& slot : kx7350_host()->kernel_mappings)
        if (slot == map_id) return &slot;
    return nullptr;
}

int kx7350_kernel_buffer_unmap_request(per_device* pdev, uint32_t per_open_index, uint32_t map_id) {
    uint32_t* slot = kx7350_kernel_mapping_slot_of(map_id);
    if (!slot) {
        KX7350_LOG(LOG_ERROR, "Map ID %08Xh not mapped by this process\n", map_id);
        return KX7350_DR_ERR_NOT_PRESENT;
    }
    const int status = kx7350_kernel_buffer_unmap(pdev, per_open_index, map_id);
    if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_unmap() failed\n");
    // Another board's or open's mapping was refused and stays recorded; so does one whose view
    // could not be removed (15), for a later unmap or the close to remove, and one whose entry is
    // not a host-buffer mapping (20): a refusal changes nothing.
    const bool own = kx7350_id_board(map_id) == pdev->per_device_index && kx7350_id_open(map_id) == per_open_index;
    if (own && status != KX7350_DR_ERR_OS_MAPPING && status != KX7350_DR_ERR_WRONG_SPACE) *slot = KX7350_MAP_ID_NONE;
    return status;
}

}  // namespace

int kx7350_ioctl_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return kx7350_hostmem_request<Kx7350_dr_kernel_buffer_map>(
        KX7350_LOG_SITE, pdev, per_open_index, user, "Kx7350_dr_kernel_buffer_map",
        [&](Kx7350_dr_kernel_buffer_map* record) { return kx7350_kernel_buffer_map(pdev, per_open_index, record); });
}

int kx7350_ioctl_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    return kx7350_hostmem_request<Kx7350_dr_kernel_buffer_unmap>(
        KX7350_LOG_SITE, pdev, per_open_index, user, "Kx7350_dr_kernel_buffer_unmap",
        [&](Kx7350_dr_kernel_buffer_unmap* record) {
            return kx7350_kernel_buffer_unmap_request(pdev, per_open_index, record->map_id);
        });
}
