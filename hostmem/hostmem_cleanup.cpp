#include "hostmem/hostmem_cleanup.h"

#include "core/dki_map.h"
#include "core/records.h"
#include "hostmem/hostmem_alloc.h"
#include "hostmem/kernel_mapping.h"
#include "hwmem/hwmem_mapping_entry.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HOSTMEM);

namespace {

bool kx7350_owned_by(const hostmem_buffer_record& record, const per_device* pdev, uint32_t per_open_index) {
    return record.per_device_index == pdev->per_device_index && record.per_open_index == per_open_index;
}

bool kx7350_in_use(const hostmem_buffer_record& record) {
    return kx7350_hostmem_field(record.state, KX7350_HOSTMEM_IN_USE_SHIFT) != 0;
}

}  // namespace

void kx7350_hostmem_per_open_cleanup(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_host* host = kx7350_host();
    per_open* const closing = kx7350_find_per_open(pdev, per_open_index);
    if (closing) MUTEX_REQUIRE(closing, closing->per_open_mutex);
    MUTEX_REQUIRE(closing, pdev->per_device_mutex);
    MUTEX_REQUIRE(closing, kx7350_host()->per_host_mutex);
    KX7350_LOG(LOG_INFO, "Above unmap of other processes' buffers\n");
    for (uint32_t i = 0; i < KX7350_MAX_KERNEL_MAPPINGS; ++i) {
        const uint32_t map_id = host->kernel_mappings[i];
        if (map_id == KX7350_MAP_ID_NONE || kx7350_id_open(map_id) != per_open_index ||
            kx7350_id_board(map_id) != pdev->per_device_index)
            continue;
        KX7350_LOG(LOG_INFO, "Calling unmap - index %d, map ID %08X\n", static_cast<int>(i), map_id);
        const int status = kx7350_kernel_buffer_unmap(pdev, per_open_index, map_id);
        host->kernel_mappings[i] = KX7350_MAP_ID_NONE;
        if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_unmap() failed\n");
    }
    KX7350_LOG(LOG_INFO, "Above free of this process's buffers\n");
    for (hostmem_buffer_record& record : host->hostmem_buffer_record) {
        if (!kx7350_in_use(record) || kx7350_hostmem_field(record.state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT) == 1 ||
            !kx7350_owned_by(record, pdev, per_open_index))
            continue;
        // A temporary buffer a failed transfer left behind has no owner's view.
        if (record.uva != 0 && KX7350_DKI_KERNEL_BUFFER_UNMAP(pdev, per_open_index, record.id, record.uva) != KX7350_DR_OK) {
            // The view may still be in the process: the memory stays, marked, until the last close.
            kx7350_hostmem_field_set(&record.state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT, 1);
            continue;
        }
        kx7350_kernel_buffer_free(pdev, per_open_index, record.id);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}

void kx7350_hostmem_release_left_mappings(per_device* board) {
    MUTEX_REQUIRE(nullptr, kx7350_host()->per_host_mutex);
    per_host* host = kx7350_host();
    for (mapping_data_structure& entry : board->mapping_data_structure) {
        if (!entry.in_use || entry.kind != KX7350_MAPPING_KIND_KERNEL) continue;
        KX7350_LOG(LOG_ERROR, "Map ID %08X of host buffer %08Xh left after close\n", entry.map_id,
                   entry.buffer_id);
        kx7350_mapping_entry_release(&entry);
        hostmem_buffer_record& record = host->hostmem_buffer_record[entry.buffer_id & 0xFF];
        if (record.id == entry.buffer_id && kx7350_in_use(record))
            kx7350_hostmem_count_lower(&record.state, KX7350_HOSTMEM_MAP_COUNT_SHIFT);
    }
}

void kx7350_hostmem_last_close_sweep(per_device* pdev, uint32_t per_open_index) {
    per_host* host = kx7350_host();
    per_open* const closing = kx7350_find_per_open(pdev, per_open_index);
    if (closing) MUTEX_REQUIRE(closing, closing->per_open_mutex);
    MUTEX_REQUIRE(closing, pdev->per_device_mutex);
    MUTEX_REQUIRE(closing, kx7350_host()->per_host_mutex);
    // No open is left on any board: every host-buffer mapping entry still taken is one whose view a
    // close could not remove, and it gives back its map_count step.
    for (per_device*& slot : host->board_table) {
        // Attach fills a slot without this mutex; removal empties it under the mutex, so a board
        // found here is not deleted before this walk is done.
        per_device* board = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        if (board) kx7350_hostmem_release_left_mappings(board);
    }
    for (uint32_t& slot : host->kernel_mappings) slot = KX7350_MAP_ID_NONE;
    // Every buffer left now has no owner: released, or marked for the retirement of its last
    // transfer.
    for (hostmem_buffer_record& record : host->hostmem_buffer_record) {
        if (!kx7350_in_use(record)) continue;
        KX7350_LOG(LOG_ERROR, "Host buffer %08Xh left after close\n", record.id);
        kx7350_kernel_buffer_free(pdev, per_open_index, record.id);
    }
}
