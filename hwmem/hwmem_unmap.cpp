// Buffer unmap: the request and its routine.
#include "hwmem/hwmem_unmap.h"

#include "core/dki_map.h"
#include "core/records.h"
#include "hwmem/hwmem_attach.h"
#include "hwmem/hwmem_held.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_map.h"
#include "hwmem/hwmem_mapping_entry.h"
#include "hwmem/hwmem_portal.h"
#include "hwmem/hwmem_request.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// The caller's live portal mapping that `map_id` names, or nullptr with the refusal in *status.
mapping_data_structure* unmap_checks(per_device* pdev, uint32_t per_open_index, uint32_t map_id, int* status,
                                     buffer_info** buffer) {
    // Each check stores its refusal in *status; the first failure stops the chain with nothing
    // changed.
    mapping_data_structure* entry = KX7350_MAP_ID_CHECK(pdev, per_open_index, map_id, KX7350_MAPPING_KIND_HW, status);
    if (!entry || !KX7350_MAP_PORT_CHECK(pdev, entry, status)) return nullptr;
    *buffer = KX7350_HWMEM_ID_VALIDATE(pdev, entry->buffer_id, status);
    return *buffer ? entry : nullptr;
}

}  // namespace

int kx7350_hwmem_buffer_unmap(per_device* pdev, uint32_t per_open_index, uint32_t map_id) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    int status;
    buffer_info* slot = nullptr;
    mapping_data_structure* entry = unmap_checks(pdev, per_open_index, map_id, &status, &slot);
    if (!entry) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    // The system unmap's result is kept, but all releases below run regardless.
    status = kx7350_dki_buffer_unmap(pdev, per_open_index, entry);
    kx7350_mapping_entry_release(entry);
    // At most one entry of the live hardware map ID list is cleared, the first equal to map_id.
    for (uint32_t& id : pdev->hwmem.hw_map_ids)
        if (id == map_id) {
            id = KX7350_MAP_ID_NONE;
            break;
        }
    buffer_record* record = slot->buffer_record;
    // The mapping's count on the buffer and the board's hw_map_count each drop by one.
    kx7350_hwmem_mapping_drop(record);
    pdev->hw_map_count -= 1;
    port_record* port = &pdev->port_record[entry->port];
    kx7350_portal_close(pdev, per_open_index, port);
    kx7350_hwmem_portal_free(pdev, per_open_index, port);
    // A driver-held slot with no mapping left is released; otherwise the buffer is freed only when
    // need_to_free is 1.
    if (slot->per_open_index == KX7350_PRIVATE_OPEN && kx7350_hwmem_get(record, KX7350_HWMEM_MAP_COUNT) == 0) {
        // The old region of a resized buffer, kept for the portals made before the resize: the
        // last of them is gone.
        kx7350_hwmem_driver_release(pdev, slot);
    } else if (kx7350_hwmem_get(record, KX7350_HWMEM_NEED_TO_FREE) == 1) {
        // The free's status replaces the unmap's, so a failed system unmap is reported only when
        // no free follows.
        status = kx7350_hwmem_buffer_free(pdev, per_open_index, static_cast<uint32_t>(record->buffer_info_index));
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_ioctl_buffer_unmap(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    Kx7350_dr_buffer_unmap record;
    const int begun = KX7350_HWMEM_REQUEST_BEGIN(pdev, user, &record, "Kx7350_dr_buffer_unmap");
    // The mutex was not taken on a copy fault, so END is skipped.
    if (begun == KX7350_DR_ERR_COPY_FAULT) return begun;
    // On 6 the record already holds the status and no unmap runs; END still lets the mutex go.
    if (begun == KX7350_DR_OK) {
        KX7350_LOG(LOG_DETAIL, "Unmapping MAP ID ID 0x%08X\n", record.map_id);
        record.status = kx7350_hwmem_buffer_unmap(pdev, per_open_index, record.map_id);
        // map_id comes back as all ones whenever the unmap ran, even when it was refused.
        record.map_id = KX7350_MAP_ID_NONE;
    }
    return KX7350_HWMEM_REQUEST_END(pdev, user, &record);
}
