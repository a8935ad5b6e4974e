// The region list, identifier slots, byte counters and lock rule of a board's memory.
#include "hwmem/hwmem_regions.h"

#include "core/records.h"
#include "hwmem/hwmem_init.h"
#include "hwmem/hwmem_state.h"
#include "hwmem/hwmem_trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

// Reads the head's link.prev, so it needs buffer_list to designate a region; with a single region
// the answer is the head itself.
buffer_record* kx7350_hwmem_last_region(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    return pdev->hwmem.buffer_list->link.prev;
}

void kx7350_hwmem_region_insert_before(per_device* pdev, buffer_record* region, buffer_record* record) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    record->link.prev = region->link.prev;
    record->link.next = region;
    // The old lower neighbour is linked to `record` before region->link.prev is overwritten on the
    // next line; swapping these two writes would lose that neighbour.
    region->link.prev->link.next = record;
    region->link.prev = record;
    // Before the head at a lower address it is the new lowest; at a higher one it is the last.
    if (region == pdev->hwmem.buffer_list && record->address < region->address) pdev->hwmem.buffer_list = record;
}

// buffer_list never moves here. Inserting after the last region makes `record` the new last,
// because the circle closes back at the head.
void kx7350_hwmem_region_insert_after(per_device* pdev, buffer_record* region, buffer_record* record) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    record->link.next = region->link.next;
    record->link.prev = region;
    region->link.next->link.prev = record;
    region->link.next = record;
}

void kx7350_hwmem_region_replace(per_device* pdev, buffer_record* region, buffer_record* record) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    // A region linked to itself is the only one in the list, so `record` forms its own one-element
    // circle rather than linking to `region`.
    if (region->link.next == region) {
        record->link.prev = record;
        record->link.next = record;
    } else {
        record->link.prev = region->link.prev;
        record->link.next = region->link.next;
        region->link.prev->link.next = record;
        region->link.next->link.prev = record;
    }
    // Once `region` is self-linked, it no longer points into the list it left.
    region->link.prev = region;
    region->link.next = region;
    if (pdev->hwmem.buffer_list == region) pdev->hwmem.buffer_list = record;
}

// buffer_list is not updated here, so callers must not pass the head; the purge and free paths
// check record != buffer_list first.
void kx7350_hwmem_region_retire(per_device* pdev, buffer_record* region) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    region->link.prev->link.next = region->link.next;
    region->link.next->link.prev = region->link.prev;
    KX7350_HWMEM_BUFFER_RECORD_PUT(pdev, region);
}

// Only the fields below are written. The links, alignment, array registers, move_from and move_to
// keep whatever they held, so the caller positions the record in the list itself. The state is set
// so that lock_count and in_use are 0 and can_compact is 1.
void kx7350_hwmem_region_make_free(buffer_record* record, uint32_t address, uint32_t size) {
    record->state = KX7350_HWMEM_STATE_NEW_REGION;
    record->buffer_info_index = -1;
    record->permission_share = 0;
    for (uint8_t& locks : record->lock_per_open) locks = 0;
    record->map_port = KX7350_HWMEM_NOT_MAPPED_PORT;
    record->map_access = KX7350_HWMEM_NOT_MAPPED_ACCESS;
    record->map_process = KX7350_PRIVATE_OPEN;
    record->address = address;
    record->size = size;
    record->damage = 0;
}

buffer_record* kx7350_hwmem_spare_take(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // The pool grows only when it is empty; the take below can still yield nullptr if that growth
    // gave nothing.
    if (!pdev->hwmem.free_list) kx7350_hwmem_buffer_record_allocation(pdev);
    buffer_record* spare = KX7350_HWMEM_BUFFER_RECORD_GET(pdev);
    if (!spare) KX7350_LOG(LOG_ERROR, "Out of HWMEM buffer records\n");
    return spare;
}

void kx7350_hwmem_buffer_id_release(per_device* pdev, buffer_record* record) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    // in_use and damage are cleared even when there is no slot, so a record that is already free
    // passes through unchanged. buffer_info_index is not reset here; kx7350_hwmem_free sets it to
    // -1 afterwards.
    kx7350_hwmem_set(record, KX7350_HWMEM_IN_USE, 0);
    record->damage = 0;
    if (record->buffer_info_index < 0) return;
    buffer_info* slot = &pdev->hwmem.buffer_info[record->buffer_info_index];
    slot->id = KX7350_BUFFER_ID_NONE;
    slot->in_use = 0;
    slot->per_open_index = KX7350_HWMEM_NO_OWNER;
    slot->buffer_record = nullptr;
}

void kx7350_hwmem_bytes_to_used(per_device* pdev, uint32_t size) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    hwmem_record* hwmem = &pdev->hwmem;
    // Writers are serialised by the mutex. A reader without it sees each value whole, but
    // free_bytes and used_bytes may come from different moments. Example: free 0x100000, used 0,
    // size 0x4000 gives free 0xFC000 and used 0x4000.
    __atomic_store_n(&hwmem->free_bytes, hwmem->free_bytes - size, __ATOMIC_RELAXED);
    __atomic_store_n(&hwmem->used_bytes, hwmem->used_bytes + size, __ATOMIC_RELAXED);
}

void kx7350_hwmem_bytes_to_free(per_device* pdev, uint32_t size) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    hwmem_record* hwmem = &pdev->hwmem;
    __atomic_store_n(&hwmem->free_bytes, hwmem->free_bytes + size, __ATOMIC_RELAXED);
    __atomic_store_n(&hwmem->used_bytes, hwmem->used_bytes - size, __ATOMIC_RELAXED);
}

int kx7350_hwmem_lock_take(const kx7350_log_site& site, per_device* pdev, uint32_t per_open_index,
                           buffer_record* record) {
    // Written, like the routine's own lines, under the caller's name and module.
    kx7350_mutex_require(site, KX7350_LOCK_SITE, kx7350_find_per_open(pdev, per_open_index), &pdev->per_device_mutex);
    // This is read before any step, so the bytes move only on the 0-to-1 transition. Example: the
    // driver locking twice moves the size once. Open 5 locking three times leaves lock_count 1 and
    // lock_per_open[5] at 3.
    const bool was_unlocked = kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) == 0;
    if (per_open_index == KX7350_PRIVATE_OPEN) {
        kx7350_hwmem_step_up(record, KX7350_HWMEM_LOCK_COUNT);
    } else {
        uint8_t& locks = record->lock_per_open[per_open_index];
        // The 0xFF check comes before the increment, so the uint8 never wraps, and the return
        // leaves everything as it was.
        if (locks == 0xFF) {
            KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "lock overflow !\n");
            return KX7350_DR_ERR_LIMIT;
        }
        if (locks == 0) kx7350_hwmem_step_up(record, KX7350_HWMEM_LOCK_COUNT);
        locks += 1;
    }
    if (was_unlocked) kx7350_hwmem_bytes_to_used(pdev, record->size);
    return KX7350_DR_OK;
}

bool kx7350_hwmem_lock_drop(per_device* pdev, uint32_t per_open_index, buffer_record* record, bool all) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    bool dropped = true;
    if (per_open_index == KX7350_PRIVATE_OPEN) {
        // For the driver, one step down happens unconditionally and `dropped` stays true.
        kx7350_hwmem_step_down(record, KX7350_HWMEM_LOCK_COUNT);
    } else {
        uint8_t& locks = record->lock_per_open[per_open_index];
        // An open holding no lock gets false, with nothing changed.
        if (locks == 0) return false;
        // Example: with 3 locks, `all` false leaves 2, so `dropped` is false and lock_count is
        // unchanged; `all` true leaves 0 and steps lock_count down.
        locks = all ? 0 : locks - 1;
        dropped = locks == 0;
        if (dropped) kx7350_hwmem_step_down(record, KX7350_HWMEM_LOCK_COUNT);
    }
    // This mirrors the move to used at lock time: bytes return to free only when the last holder
    // of any kind leaves.
    if (dropped && kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) == 0) kx7350_hwmem_bytes_to_free(pdev, record->size);
    return dropped;
}
