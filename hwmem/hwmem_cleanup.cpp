// Per-open cleanup of board memory.
#include "hwmem/hwmem_cleanup.h"

#include "core/records.h"
#include "hwmem/hwmem_attach.h"
#include "hwmem/hwmem_unmap.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

void kx7350_hwmem_per_open_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_open* const closing = kx7350_find_per_open(pdev, per_open_index);
    if (closing) MUTEX_REQUIRE(closing, closing->per_open_mutex);
    MUTEX_REQUIRE(closing, pdev->per_device_mutex);
    MUTEX_REQUIRE(closing, kx7350_host()->per_host_mutex);
    hwmem_record* hwmem = &pdev->hwmem;
    KX7350_LOG(LOG_INFO, "Above unmap of other processes' buffers\n");
    // Mappings go first: a buffer the open both maps and locks is then idle when free looks at it.
    for (uint32_t& map_id : hwmem->hw_map_ids) {
        if (map_id == KX7350_MAP_ID_NONE || (map_id >> 24 & 0xF) != per_open_index) continue;
        if (kx7350_hwmem_buffer_unmap(pdev, per_open_index, map_id) != KX7350_DR_OK)
            KX7350_LOG(LOG_ERROR, "kx7350_hwmem_buffer_unmap() failed\n");
        map_id = KX7350_MAP_ID_NONE;
    }
    KX7350_LOG(LOG_INFO, "Above free of this process's buffers\n");
    for (uint32_t i = 0; i < KX7350_MAX_HW_BUFFERS; ++i) {
        const buffer_info* slot = &hwmem->buffer_info[i];
        if (slot->in_use && slot->buffer_record && slot->buffer_record->lock_per_open[per_open_index] != 0)
            kx7350_hwmem_buffer_free(pdev, per_open_index, i);
    }
    // Portal entries of the open that no live mapping named any more.
    for (mapping_data_structure& entry : pdev->mapping_data_structure)
        if (entry.in_use && (entry.map_id >> 24 & 0xF) == per_open_index && entry.kind == KX7350_MAPPING_KIND_HW)
            entry.in_use = 0;
    // The index will name another handle: what stays must not know this one.
    for (buffer_info& slot : hwmem->buffer_info) {
        if (!slot.in_use || !slot.buffer_record) continue;
        if (slot.per_open_index == per_open_index) slot.per_open_index = KX7350_HWMEM_NO_OWNER;
        if (slot.buffer_record->map_process == per_open_index) slot.buffer_record->map_process = KX7350_PRIVATE_OPEN;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
