// The map and unmap requests of host buffers.
#include "core/copy.h"
#include "core/records.h"
#include "hostmem/hostmem_requests.h"
#include "hostmem/kernel_mapping.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

uint32_t low32(uintptr_t value) { return static_cast<uint32_t>(value); }

// The lowest slot of kernel_mappings holding `map_id`, or nullptr.
uint32_t* kx7350_kernel_mapping_slot_of(uint32_t map_id) {
    for (uint32_t& slot : kx7350_host()->kernel_mappings)
        if (slot == map_id) return &slot;
    return nullptr;
}

}  // namespace

int kx7350_ioctl_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_kernel_buffer_map record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_kernel_buffer_map failed, arg = %Xh\n", low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    MUTEX_ENTER(po, pdev->per_device_mutex);
    MUTEX_ENTER(po, host->per_host_mutex);
    kx7350_kernel_buffer_map(pdev, per_open_index, &record);
    MUTEX_EXIT(po, host->per_host_mutex);
    MUTEX_EXIT(po, pdev->per_device_mutex);
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

int kx7350_ioctl_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_kernel_buffer_unmap record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_kernel_buffer_unmap failed, arg = %Xh\n", low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    const uint32_t map_id = record.map_id;
    MUTEX_ENTER(po, pdev->per_device_mutex);
    MUTEX_ENTER(po, host->per_host_mutex);
    int status;
    uint32_t* slot = kx7350_kernel_mapping_slot_of(map_id);
    if (!slot) {
        KX7350_LOG(LOG_ERROR, "Map ID %08Xh not mapped by this process\n", map_id);
        status = KX7350_DR_ERR_NOT_PRESENT;
    } else {
        status = kx7350_kernel_buffer_unmap(pdev, per_open_index, map_id);
        if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_unmap() failed\n");
        // Another board's or open's mapping was refused and stays recorded; so does one whose
        // view could not be removed (15), for a later unmap or the close to remove, and one
        // whose entry is not a host-buffer mapping (20): a refusal changes nothing.
        const bool own = kx7350_id_board(map_id) == pdev->per_device_index && kx7350_id_open(map_id) == per_open_index;
        if (own && status != KX7350_DR_ERR_OS_MAPPING && status != KX7350_DR_ERR_WRONG_SPACE)
            *slot = KX7350_MAP_ID_NONE;
    }
    record.status = static_cast<uint32_t>(status);
    MUTEX_EXIT(po, host->per_host_mutex);
    MUTEX_EXIT(po, pdev->per_device_mutex);
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
