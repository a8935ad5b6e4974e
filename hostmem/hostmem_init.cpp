// The driver-wide host-buffer tables at board start and stop.
#include "hostmem/hostmem_init.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HOSTMEM);

int kx7350_hostmem_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_host* host = kx7350_host();
    if (!host->hostmem_tables_ready) {
        // Identifier, owner, size and rights stay: the record dump shows a slot's last buffer.
        for (uint32_t k = 0; k < KX7350_MAX_HOST_BUFFERS; ++k) {
            hostmem_buffer_record* record = &host->hostmem_buffer_record[k];
            record->uva = 0;
            record->ba = nullptr;
            record->kva = nullptr;
            record->kva_extra = nullptr;
            record->state = 0;
            record->index = static_cast<int32_t>(k);
        }
        for (uint32_t& map_id : host->kernel_mappings) map_id = 0xFFFFFFFF;
        host->hostmem_tables_ready = 1;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_hostmem_data_structure_cleanup(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
