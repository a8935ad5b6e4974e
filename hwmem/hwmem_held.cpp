// Regions held by the driver, and their release.
#include "hwmem/hwmem_held.h"

#include "core/records.h"
#include "hwmem/hwmem_attach.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_place.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

void kx7350_hwmem_hold_for_driver(per_device* pdev, uint32_t per_open_index, buffer_info* slot) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    buffer_record* r = slot->buffer_record;
    // The open's locks go first; the driver then takes its own lock and becomes the owner, so the
    // permission check passes for it through ownership.
    kx7350_hwmem_lock_drop(pdev, per_open_index, r, true);
    KX7350_HWMEM_LOCK_TAKE(pdev, KX7350_PRIVATE_OPEN, r);
    slot->per_open_index = KX7350_PRIVATE_OPEN;
    // Compaction would move it and free its place, which a pending copy may still write.
    kx7350_hwmem_set(r, KX7350_HWMEM_CAN_COMPACT, 0);
}

bool kx7350_hwmem_copies_may_run(const per_device* pdev, uint32_t resets_when_queued) {
    // Any reset after the count was read makes them differ. For example, a count of 3 when the
    // copies were queued and 4 now answers false.
    return kx7350_board_resets(pdev) == resets_when_queued;
}

void kx7350_hwmem_hold_region(per_device* pdev, uint32_t per_open_index, buffer_info* slot, buffer_record* record) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    kx7350_hwmem_region_make_free(record, record->address, record->size);
    // A fresh identifier makes any identifier the slot held before fail validation, since
    // validation compares the whole identifier.
    slot->id = kx7350_hwmem_buffer_id_create(pdev, per_open_index, slot->index);
    slot->per_open_index = KX7350_PRIVATE_OPEN;
    slot->buffer_record = record;
    record->buffer_info_index = slot->index;
    // Described as a one-dimensional array of its bytes, for the dumps.
    record->dimension = 0;
    record->actual_element_size = 0;
    // The extent is stored minus one, so a 4096-byte region stores 4095, and the dumps print 4096.
    record->array_size_reg[0] = record->size - 1;
    record->array_size_reg[1] = record->array_size_reg[2] = 0;
    record->array_dim_reg = 0;
    record->alignment = KX7350_HWMEM_MIN_ALIGNMENT;
    kx7350_hwmem_set(record, KX7350_HWMEM_IN_USE, 1);
    KX7350_HWMEM_LOCK_TAKE(pdev, KX7350_PRIVATE_OPEN, record);
    kx7350_hwmem_set(record, KX7350_HWMEM_CAN_COMPACT, 0);
}

void kx7350_hwmem_driver_release(per_device* pdev, buffer_info* slot) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    // The hold cleared compaction, so it is allowed again before the buffer is handed to the
    // normal free.
    kx7350_hwmem_set(slot->buffer_record, KX7350_HWMEM_CAN_COMPACT, 1);
    kx7350_hwmem_buffer_free(pdev, KX7350_PRIVATE_OPEN, slot->index);
}
