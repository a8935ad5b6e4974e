// Compaction of board memory (not available yet).
#include "hwmem/hwmem_compact.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

int kx7350_hwmem_compact(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_ERR_NO_COMPACT;
}
