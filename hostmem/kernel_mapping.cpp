/*
 * Makes and removes views of a host buffer for opens that do not own it. A map request checks the
 * ID first. A non-owner then passes tests for the buffer's rights, a pending free, the map count,
 * a free kernel_mappings slot and a free board mapping entry. The entry is given back if the view
 * cannot be made; the slot and map_count are touched only after success. The owner just receives
 * the view made at allocation. An unmap releases the entry, lowers map_count and hands a pending
 * free to kx7350_kernel_buffer_free, with both mutexes asserted held on entry.
 */
#include "hostmem/kernel_mapping.h"

#include "core/dki_map.h"
#include "core/records.h"
#include "hostmem/hostmem_alloc.h"
#include "hostmem/hostmem_id.h"
#include "hwmem/hwmem_dump.h"
#include "hwmem/hwmem_mapping_entry.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// Every other open asks for reading, writing and sharing; RESIZE does not matter.
constexpr uint32_t KX7350_HOSTMEM_MAP_PERMISSION = 7;

bool kx7350_free_pending(const hostmem_buffer_record* record) {
    return kx7350_hostmem_field(record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT) == 1;
}

// The lowest free slot of kernel_mappings, or nullptr.
uint32_t* kx7350_kernel_mapping_free_slot() {
    // Iterates by reference, so the pointer returned points into the table itself. The scan starts
    // at index 0, so the lowest free slot wins.
    for (uint32_t& slot : kx7350_host()->kernel_mappings)
        if (slot == KX7350_MAP_ID_NONE) return &slot;
    return nullptr;
}

// The map request of an open other than the buffer's owner (its ID names another open or
// board), from the permission test on.
int kx7350_kernel_buffer_map_other(per_device* pdev, uint32_t per_open_index, Kx7350_dr_kernel_buffer_map* record,
                                   hostmem_buffer_record* buffer) {
    const uint32_t id = record->host_buffer_id;
    // All three bits must be present: a buffer whose permission_share holds 5 gives 5 & 7 = 5, not
    // 7, and is refused.
    if ((buffer->permission_share & KX7350_HOSTMEM_MAP_PERMISSION) != KX7350_HOSTMEM_MAP_PERMISSION) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer %08Xh has permission, does not give %d\n", id,
                   KX7350_HOSTMEM_MAP_PERMISSION);
        kx7350_dump_permission(pdev, per_open_index, buffer->permission_share, "Buffer permission", LOG_ERROR,
                               kx7350_trace_shift);
        kx7350_dump_permission(pdev, per_open_index, KX7350_HOSTMEM_MAP_PERMISSION, "Requested permission", LOG_ERROR,
                               kx7350_trace_shift);
        return KX7350_DR_ERR_HOST_PERMISSION;
    }
    // Cleared only after the rights test, so a refusal for rights leaves the client's map_id in
    // the record unchanged.
    record->map_id = KX7350_MAP_ID_NONE;
    if (kx7350_free_pending(buffer)) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer ID %08Xh has already been freed.\n", id);
        return KX7350_DR_ERR_ALREADY_FREED;
    }
    // map_count has four bits: a 16th mapping would wrap it to 0 and let a free release memory
    // that processes still map.
    if (kx7350_hostmem_field(buffer->state, KX7350_HOSTMEM_MAP_COUNT_SHIFT) == KX7350_HOSTMEM_COUNT_MAX) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer %08Xh already has %d kernel mappings.\n", id, KX7350_HOSTMEM_COUNT_MAX);
        return KX7350_DR_ERR_LIMIT;
    }
    // The slot is looked for before an entry is taken, so a full table refuses without anything to
    // give back. The slot itself is written last.
    uint32_t* slot = kx7350_kernel_mapping_free_slot();
    if (!slot) {
        KX7350_LOG(LOG_ERROR, "Maximum of %d kernel mappings.\n", KX7350_MAX_KERNEL_MAPPINGS);
        return KX7350_DR_ERR_KERNEL_MAPPINGS_FULL;
    }
    mapping_data_structure* entry = kx7350_mapping_entry_take(pdev);
    if (!entry) {
        KX7350_LOG(LOG_ERROR, "Maximum of %d mapping data structures allocated\n", KX7350_MAX_MAPPINGS);
        return KX7350_DR_ERR_TABLE_FULL;
    }
    // On failure the entry goes back; neither the slot nor map_count has been touched yet.
    const int mapped = KX7350_DKI_KERNEL_BUFFER_MAP(pdev, per_open_index, id, &entry->uva);
    if (mapped != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "KX7350_DKI_KERNEL_BUFFER_MAP failed\n");
        kx7350_mapping_entry_release(entry);
        return mapped;
    }
    entry->kind = KX7350_MAPPING_KIND_KERNEL;
    entry->buffer_id = id;
    entry->port = KX7350_HWMEM_NOT_MAPPED_PORT;
    // Built from the board, the caller's open and the entry's index, so the map ID has the layout
    // of a host buffer ID.
    entry->map_id = kx7350_host_buffer_id(pdev->per_device_index, per_open_index, entry->index);
    record->map_id = entry->map_id;
    record->uva = entry->uva;
    record->size = buffer->size;
    KX7350_LOG(LOG_DETAIL, "index %d, map ID %08X, host buffer %08X\n",
               static_cast<int>(slot - kx7350_host()->kernel_mappings), entry->map_id, id);
    // The count rises and the slot is claimed only once the view exists.
    kx7350_hostmem_count_raise(&buffer->state, KX7350_HOSTMEM_MAP_COUNT_SHIFT);
    *slot = entry->map_id;
    return KX7350_DR_OK;
}

}  // namespace

int kx7350_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, Kx7350_dr_kernel_buffer_map* record) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    const uint32_t id = record->host_buffer_id;
    hostmem_buffer_record* buffer = nullptr;
    int status = KX7350_HOSTMEM_ID_CHECK(id, &buffer);
    // Computed before the status is known, but used only when the ID check passed.
    const bool owner = kx7350_id_open(id) == per_open_index && kx7350_id_board(id) == pdev->per_device_index;
    if (status != KX7350_DR_OK) {
        // The check's line says why; map_id keeps the value passed.
    } else if (!owner) {
        status = kx7350_kernel_buffer_map_other(pdev, per_open_index, record, buffer);
    } else if (kx7350_free_pending(buffer)) {
        KX7350_LOG(LOG_ERROR, "Hostmem buffer ID %08Xh has already been freed.\n", id);
        record->map_id = KX7350_MAP_ID_NONE;
        status = KX7350_DR_ERR_ALREADY_FREED;
    } else {
        // The owner's own view, made at allocation.
        record->map_id = id;
        record->uva = buffer->uva;
        record->size = buffer->size;
    }
    // The same value the frame stores again from the return.
    record->status = static_cast<uint32_t>(status);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uint32_t map_id) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    hostmem_buffer_record* buffer = nullptr;
    int status = KX7350_DR_OK;
    mapping_data_structure* entry =
        KX7350_MAP_ID_CHECK(pdev, per_open_index, map_id, KX7350_MAPPING_KIND_KERNEL, &status);
    // The check leaves entry null and puts its reason in status.
    if (!entry) {
        // The check's line says why.
    } else if ((status = KX7350_HOSTMEM_ID_CHECK(entry->buffer_id, &buffer)) != KX7350_DR_OK) {
        // The check's line names the host buffer.
    } else if ((status = KX7350_DKI_KERNEL_BUFFER_UNMAP(pdev, per_open_index, entry->buffer_id, entry->uva)) !=
               KX7350_DR_OK) {
        // The view may still be there: the entry, the count and a pending free stay.
    } else {
        // After every successful unmap, a pending free is handed to kx7350_kernel_buffer_free,
        // whose status replaces the unmap's 0.
        kx7350_mapping_entry_release(entry);
        kx7350_hostmem_count_lower(&buffer->state, KX7350_HOSTMEM_MAP_COUNT_SHIFT);
        if (kx7350_free_pending(buffer)) {
            status = kx7350_kernel_buffer_free(pdev, per_open_index, entry->buffer_id);
            if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_kernel_buffer_free() failed\n");
        }
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
