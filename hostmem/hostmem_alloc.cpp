/*
 * Takes and releases host buffers from the driver-wide record table. Allocation picks the lowest
 * free record, marks it in use, builds its ID from board, open and slot, and only then obtains
 * memory: contiguous below 4 GB, or paged pool whose pages are locked through an MDL. If the
 * memory step fails, the record is free again. Freeing validates the ID; while any map, load or
 * unload count is nonzero it only sets need_to_free, and otherwise it releases the bus-address
 * list, the memory and the lock and clears in_use. Both routines check that the caller holds
 * per_host_mutex, under which records are searched and marked.
 */
#include "hostmem/hostmem_alloc.h"

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "core/records.h"
#include "hostmem/hostmem_id.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HOSTMEM);

namespace {

// Pool tag of host buffers, "Ddk " in memory order.
constexpr uint32_t KX7350_HOSTMEM_TAG = KX7350_SG_LIST_TAG;

// The lowest free record, or nullptr.
hostmem_buffer_record* kx7350_hostmem_free_record() {
    // The scan runs in slot order, so the first record with in_use 0 is the lowest free one.
    for (hostmem_buffer_record& record : kx7350_host()->hostmem_buffer_record)
        if (kx7350_hostmem_field(record.state, KX7350_HOSTMEM_IN_USE_SHIFT) == 0) return &record;
    return nullptr;
}

// Obtains the memory of a taken record: contiguous below 4 GB, or paged with its pages locked.
// False when it was not obtained; nothing is then held.
bool kx7350_hostmem_memory_get(hostmem_buffer_record* record, uint32_t contiguous) {
    if (contiguous) {
        PHYSICAL_ADDRESS highest;
        // The highest physical address accepted is 0xFFFFFFFF, which keeps the whole block
        // reachable with 32-bit bus addresses.
        highest.QuadPart = 0xFFFFFFFF;
        record->kva = MmAllocateContiguousMemory(record->size, highest);
        // The type is recorded even when the allocation failed. The caller then clears in_use, and
        // the next use of the slot resets state.
        kx7350_hostmem_field_set(&record->state, KX7350_HOSTMEM_KMEMTYPE_SHIFT, KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS);
        return record->kva != nullptr;
    }
    record->kva = ExAllocatePoolWithTag(PagedPool, record->size, KX7350_HOSTMEM_TAG);
    if (!record->kva) return false;
    // kva_extra keeps the MDL returned by the lock; the free unlocks and releases it before the
    // pool memory.
    record->kva_extra = kx7350_dki_lock_user_pages(reinterpret_cast<uintptr_t>(record->kva), record->size, KernelMode);
    if (record->kva_extra) return true;
    // If the lock fails, the pool memory is given back here, so the caller holds nothing to undo.
    ExFreePool(record->kva);
    record->kva = nullptr;
    return false;
}

}  // namespace

int kx7350_kernel_buffer_alloc(per_device* pdev, uint32_t per_open_index, uint32_t contiguous,
                               Kx7350_dr_host_buffer_alloc* request) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    int status = KX7350_DR_OK;
    // A size of 0, or one whose rounding to whole pages wraps to 0, has no memory to give.
    const uint32_t rounded = (request->size + (KX7350_HOST_PAGE_SIZE - 1)) & ~(KX7350_HOST_PAGE_SIZE - 1);
    hostmem_buffer_record* record = rounded == 0 ? nullptr : kx7350_hostmem_free_record();
    if (rounded == 0) {
        KX7350_LOG(LOG_ERROR, "KMEMORY_ALLOC of %d failed\n", request->size);
        request->host_buffer_id = KX7350_HOST_BUFFER_ID_NONE;
        status = KX7350_DR_ERR_NO_HOST_MEMORY;
    } else if (!record) {
        KX7350_LOG(LOG_ERROR, "Maximum of %d host buffers allocated\n", KX7350_MAX_HOST_BUFFERS);
        request->host_buffer_id = KX7350_HOST_BUFFER_ID_NONE;
        status = KX7350_DR_ERR_TOO_MANY_BUFFERS;
    } else {
        record->uva = 0;
        record->ba = nullptr;
        record->kva = nullptr;
        record->kva_extra = nullptr;
        // State is cleared before in_use is set, so counts, need_to_free and kmemtype from the
        // slot's previous buffer do not carry over.
        record->state = 0;
        kx7350_hostmem_field_set(&record->state, KX7350_HOSTMEM_IN_USE_SHIFT, 1);
        // Example: board 1, open 2, slot 5 give ((1*16 + 2) << 24) + 5 = 0x12000005.
        const uint32_t id = kx7350_host_buffer_id(pdev->per_device_index, per_open_index,
                                                  static_cast<uint32_t>(record->index));
        request->host_buffer_id = id;
        // The caller sees the rounded size even when the memory step then fails.
        request->size = rounded;
        record->id = id;
        record->size = rounded;
        record->per_open_index = static_cast<uint16_t>(per_open_index);
        record->per_device_index = static_cast<uint16_t>(pdev->per_device_index);
        record->permission_share = request->permission_share;
        if (!kx7350_hostmem_memory_get(record, contiguous)) {
            KX7350_LOG(LOG_ERROR, "KMEMORY_ALLOC of %d failed\n", rounded);
            // Only in_use is cleared; the ID stays in the record, but an ID check then refuses it
            // as not in use.
            kx7350_hostmem_field_set(&record->state, KX7350_HOSTMEM_IN_USE_SHIFT, 0);
            request->host_buffer_id = KX7350_HOST_BUFFER_ID_NONE;
            status = KX7350_DR_ERR_NO_HOST_MEMORY;
        } else {
            KX7350_LOG(LOG_INFO, "Alloc done for ID %08Xh\n", id);
        }
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_kernel_buffer_free(per_device* pdev, uint32_t per_open_index, uint32_t host_buffer_id) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    hostmem_buffer_record* record = nullptr;
    int status = KX7350_HOSTMEM_ID_CHECK(host_buffer_id, &record);
    if (status != KX7350_DR_OK) {
        // The check's line says why.
    } else if (kx7350_hostmem_busy(record->state)) {
        KX7350_LOG(LOG_INFO, "Unable to free ID %08Xh\n", host_buffer_id);
        KX7350_LOG(LOG_INFO, "load_cnt %d, unload_cnt %d, map_cnt %d\n",
                   kx7350_hostmem_field(record->state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT),
                   kx7350_hostmem_field(record->state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT),
                   kx7350_hostmem_field(record->state, KX7350_HOSTMEM_MAP_COUNT_SHIFT));
        // Nothing is released here. The memory stays until a later call finds all three counts at
        // 0.
        kx7350_hostmem_field_set(&record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT, 1);
    } else {
        if (record->ba) {
            KX7350_LOG(LOG_INFO, "freeing scatter/gather list.\n");
            ExFreePool(record->ba);
            record->ba = nullptr;
        }
        KX7350_LOG(LOG_INFO, "About to free ID  %08Xh\n", host_buffer_id);
        if (kx7350_hostmem_field(record->state, KX7350_HOSTMEM_KMEMTYPE_SHIFT) == KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS) {
            KX7350_LOG(LOG_INFO, "freeing CONTIGUOUS Memory.\n");
            MmFreeContiguousMemory(record->kva);
        } else {
            // A paged buffer's MDL describes its pool pages, so the pages are unlocked and the MDL
            // freed before the pool memory goes.
            auto* mdl = static_cast<MDL*>(record->kva_extra);
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
            ExFreePool(record->kva);
        }
        // The ID and size stay for the record dump; in_use 0 makes later checks of this ID fail,
        // and kva gets the freed marker rather than an address.
        kx7350_hostmem_field_set(&record->state, KX7350_HOSTMEM_IN_USE_SHIFT, 0);
        record->kva_extra = nullptr;
        record->kva = KX7350_HOSTMEM_KVA_FREED;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
