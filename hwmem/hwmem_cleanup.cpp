// Per-open cleanup of board memory.
#include "hwmem/hwmem_cleanup.h"

#include "core/records.h"
#include "hwmem/hwmem_attach.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

void kx7350_hwmem_per_open_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hwmem_record* hwmem = &pdev->hwmem;
    KX7350_LOG(LOG_INFO, "Above unmap of other processes' buffers\n");
    KX7350_LOG(LOG_INFO, "Above free of this process's buffers\n");
    for (uint32_t i = 0; i < KX7350_MAX_HW_BUFFERS; ++i) {
        const buffer_info* slot = &hwmem->buffer_info[i];
        if (slot->in_use && slot->buffer_record && slot->buffer_record->lock_per_open[per_open_index] != 0)
            kx7350_hwmem_buffer_free(pdev, per_open_index, i);
    }
    // The index will name another handle: what stays must not know this one.
    for (buffer_info& slot : hwmem->buffer_info) {
        if (!slot.in_use || !slot.buffer_record) continue;
        if (slot.per_open_index == per_open_index) slot.per_open_index = KX7350_HWMEM_NO_OWNER;
        if (slot.buffer_record->map_process == per_open_index) slot.buffer_record->map_process = KX7350_PRIVATE_OPEN;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
