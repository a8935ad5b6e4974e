// Buffer allocation and the allocate request.
#include "hwmem/hwmem_alloc.h"

#include "core/low32.h"
#include "core/records.h"
#include "hwctl/board_drain.h"
#include "hwmem/hwmem_compact.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_init.h"
#include "hwmem/hwmem_place.h"
#include "hwmem/hwmem_purge.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_request.h"
#include "hwmem/hwmem_dump.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

buffer_info* kx7350_hwmem_slot_reserve(per_device* pdev) {
    for (buffer_info& slot : pdev->hwmem.buffer_info) {
        if (!slot.in_use) {
            slot.in_use = 1;
            return &slot;
        }
    }
    return nullptr;
}

namespace {

// Placement, then purge, then compaction, then placement once more.
int kx7350_hwmem_place_once(per_device* pdev, uint32_t per_open_index, buffer_record* b, uint32_t alignment) {
    if (kx7350_hwmem_allocate(pdev, per_open_index, b, alignment) == KX7350_DR_OK) return KX7350_DR_OK;
    KX7350_LOG(LOG_INFO, "kx7350_hwmem_allocate() failed, try to purge.\n");
    if (kx7350_hwmem_purge(pdev, per_open_index, b->size, alignment) != KX7350_DR_OK) {
        KX7350_LOG(LOG_INFO, "kx7350_hwmem_purge() failed, try to compact.\n");
        const int compacted = kx7350_hwmem_compact(pdev, per_open_index);
        if (compacted != KX7350_DR_OK && compacted != KX7350_DR_ERR_NO_COMPACT) {
            KX7350_LOG(LOG_ERROR, "kx7350_hwmem_compact() failed\n");
            return compacted;
        }
    }
    const int placed = kx7350_hwmem_allocate(pdev, per_open_index, b, alignment);
    if (placed != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_hwmem_allocate() of size %9d failed\n", b->size);
    return placed;
}

// Free space that the copies of a compaction under way may still reach is passed over while
// its fence is awaited: a placement that found no room for that reason is tried again once the
// board has drained.
int kx7350_hwmem_place(per_device* pdev, uint32_t per_open_index, buffer_record* b, uint32_t alignment) {
    int placed = kx7350_hwmem_place_once(pdev, per_open_index, b, alignment);
    while (placed == KX7350_DR_ERR_NO_HW_MEMORY && pdev->hwmem.moves_unconfirmed != 0 && kx7350_drain_active(pdev) &&
           kx7350_drain_wait(pdev, per_open_index) == KX7350_DR_OK)
        placed = kx7350_hwmem_place_once(pdev, per_open_index, b, alignment);
    return placed;
}

}  // namespace

int kx7350_hwmem_buffer_allocate(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock,
                                 uint32_t alignment) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    int status = kx7350_hwmem_descriptor_check(pdev, per_open_index, &buffer_lock->buffer_descriptor);
    // A dimension the board does not know fails the sizing, here checked before anything is
    // reserved: its line follows the check's own.
    if (status != KX7350_DR_OK && !kx7350_hwmem_dimension_valid(buffer_lock->buffer_descriptor.dimension))
        KX7350_LOG(LOG_ERROR, "kx7350_hwmem_compute_allocation_amount() failed\n");
    buffer_info* slot = nullptr;
    buffer_record* b = nullptr;
    if (status == KX7350_DR_OK) {
        slot = kx7350_hwmem_slot_reserve(pdev);
        if (!slot) {
            // A stale buffer gives its slot up, the lowest in board memory first.
            int32_t freed = 0;
            kx7350_hwmem_free_some_buffers(pdev, per_open_index, 1, &freed);
            slot = kx7350_hwmem_slot_reserve(pdev);
        }
        if (!slot) {
            KX7350_LOG(LOG_ERROR, "Maximum of %d HW buffers allocated\n", KX7350_MAX_HW_BUFFERS);
            status = KX7350_DR_ERR_TOO_MANY_BUFFERS;
        }
    }
    if (slot) {
        b = kx7350_hwmem_spare_take(pdev, per_open_index);
        if (!b) {
            status = KX7350_DR_ERR_NO_RECORDS;
        } else if ((status = kx7350_hwmem_compute_allocation_amount(pdev, per_open_index, b,
                                                                    &buffer_lock->buffer_descriptor)) != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "kx7350_hwmem_compute_allocation_amount() failed\n");
        } else {
            status = kx7350_hwmem_place(pdev, per_open_index, b, alignment);
        }
    }
    if (status == KX7350_DR_OK) {
        slot->id = kx7350_hwmem_buffer_id_create(pdev, per_open_index, slot->index);
        kx7350_hwmem_descriptor_from_record(pdev, per_open_index, b, &buffer_lock->buffer_descriptor);
        slot->per_open_index = static_cast<uint8_t>(per_open_index);
        slot->buffer_record = b;
        b->buffer_info_index = slot->index;
        b->permission_share = static_cast<uint8_t>(buffer_lock->permission_share);
        buffer_lock->buffer_id = slot->id;
    } else if (slot) {
        // Only in_use was written: the slot goes back as it was, and so does the record.
        slot->in_use = 0;
        slot = nullptr;
        if (b) KX7350_HWMEM_BUFFER_RECORD_PUT(pdev, b);
    }
    KX7350_LOG(LOG_DETAIL, "dumping buffer_info -> 0x%08X :\n", kx7350_low32(slot));
    kx7350_dump_buffer_info(pdev, per_open_index, slot, LOG_DETAIL, kx7350_trace_shift);
    buffer_lock->status = status;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_ioctl_buffer_alloc(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    Kx7350_dr_buffer_attach buffer_lock;
    const int begun = KX7350_HWMEM_REQUEST_BEGIN(pdev, user, &buffer_lock, "Kx7350_dr_buffer_attach");
    if (begun == KX7350_DR_ERR_COPY_FAULT) return begun;
    if (begun == KX7350_DR_OK) {
        kx7350_hwmem_buffer_allocate(pdev, per_open_index, &buffer_lock, 1);
        KX7350_LOG(LOG_DETAIL, "Allocated buffer ID 0x%08X\n", buffer_lock.buffer_id);
    }
    return KX7350_HWMEM_REQUEST_END(pdev, user, &buffer_lock);
}
