// Buffer attach, detach and free, and their requests.
#include "hwmem/hwmem_attach.h"

#include "core/low32.h"
#include "core/records.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_purge.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_request.h"
#include "hwmem/hwmem_state.h"
#include "hwmem/hwmem_dump.h"

// The trace lines of this file are filed under the hwmem module.
KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

int kx7350_hwmem_buffer_lock(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    KX7350_LOG(LOG_DETAIL, "dumping buffer_lock -> 0x%08X :\n", kx7350_low32(buffer_lock));
    kx7350_dump_buffer_lock(pdev, per_open_index, buffer_lock, LOG_DETAIL, kx7350_trace_shift);
    const uint32_t id = buffer_lock->buffer_id;
    int status;
    // When the identifier does not validate, slot is nullptr and status already holds the
    // validator's answer, which is what the record then receives.
    buffer_info* slot = KX7350_HWMEM_ID_VALIDATE(pdev, id, &status);
    if (slot) {
        buffer_record* record = slot->buffer_record;
        KX7350_LOG(LOG_INFO, "process %d is attaching to buffer %08Xh\n", per_open_index, id);
        // Tested before the take, so a count of zero means the buffer held no lock at all, that
        // is, it was stale.
        if (kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) == 0)
            KX7350_LOG(LOG_DETAIL, "buffer of %d bytes was stale, now locked.\n", record->size);
        status = KX7350_HWMEM_LOCK_TAKE(pdev, per_open_index, record);
        // The description and share bits are copied into the record only when the take succeeds;
        // otherwise only its status changes.
        if (status == KX7350_DR_OK) {
            kx7350_hwmem_descriptor_from_record(pdev, per_open_index, record, &buffer_lock->buffer_descriptor);
            buffer_lock->permission_share = record->permission_share;
        }
    }
    buffer_lock->status = status;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_hwmem_buffer_unlock(per_device* pdev, uint32_t per_open_index, uint32_t buffer_id) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    KX7350_LOG(LOG_INFO, "buffer_id        = %08Xh\n", buffer_id);
    int status;
    buffer_info* slot = KX7350_HWMEM_ID_VALIDATE(pdev, buffer_id, &status);
    // Validation comes first, then the open must already hold a lock on the buffer; either failure
    // leaves status set and skips the drop.
    if (slot) status = KX7350_HWMEM_ATTACH_CHECK(slot, per_open_index);
    if (status == KX7350_DR_OK) {
        buffer_record* record = slot->buffer_record;
        KX7350_LOG(LOG_INFO, "process %d is detaching from buffer %08Xh\n", per_open_index, buffer_id);
        // Unlike free, this gives back a single lock of the open rather than all of them.
        kx7350_hwmem_lock_drop(pdev, per_open_index, record, false);
        if (kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) == 0)
            KX7350_LOG(LOG_DETAIL, "buffer of %d bytes is no longer locked.\n", record->size);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_hwmem_buffer_free(per_device* pdev, uint32_t per_open_index, uint32_t slot) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // The slot is indexed without any bounds or in-use test, so the caller must pass a slot that
    // is in use.
    buffer_info* info = &pdev->hwmem.buffer_info[slot];
    buffer_record* record = info->buffer_record;
    // The line about the last lock is written only when the drop answers true and no lock of any
    // open remains.
    if (kx7350_hwmem_lock_drop(pdev, per_open_index, record, true) &&
        kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) == 0)
        KX7350_LOG(LOG_DETAIL, "buffer of %d bytes is no longer locked.\n", record->size);
    KX7350_LOG(LOG_INFO, "process %d is freeing buffer %08Xh\n", per_open_index, info->id);
    // The release is deferred while any open still holds a lock, the buffer is not idle, or it is
    // in motion; the mark leaves it to be freed later.
    if (kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) != 0 || !kx7350_hwmem_is_idle(record) ||
        kx7350_hwmem_in_motion(record)) {
        KX7350_LOG(LOG_DETAIL, "buffer is marked for freeing later.\n");
        kx7350_hwmem_set(record, KX7350_HWMEM_NEED_TO_FREE, 1);
    } else {
        kx7350_hwmem_free(pdev, per_open_index, record);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    // Free always answers 0, whether the buffer was released now or only marked.
    return KX7350_DR_OK;
}

int kx7350_ioctl_buffer_attach(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    Kx7350_dr_buffer_attach buffer_lock;
    const int begun = KX7350_HWMEM_REQUEST_BEGIN(pdev, user, &buffer_lock, "Kx7350_dr_buffer_attach");
    // Only a copy fault returns at once. Any other answer from the begin skips the lock but still
    // reaches REQUEST_END with the record.
    if (begun == KX7350_DR_ERR_COPY_FAULT) return begun;
    if (begun == KX7350_DR_OK) {
        kx7350_hwmem_buffer_lock(pdev, per_open_index, &buffer_lock);
        KX7350_LOG(LOG_DETAIL, "Attached to buffer ID 0x%08X\n", buffer_lock.buffer_id);
    }
    return KX7350_HWMEM_REQUEST_END(pdev, user, &buffer_lock);
}

int kx7350_ioctl_buffer_detach(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    Kx7350_dr_buffer_detach record;
    const int begun = KX7350_HWMEM_REQUEST_BEGIN(pdev, user, &record, "Kx7350_dr_buffer_detach");
    if (begun == KX7350_DR_ERR_COPY_FAULT) return begun;
    if (begun == KX7350_DR_OK) {
        KX7350_LOG(LOG_DETAIL, "Detatching from buffer ID 0x%08X\n", record.buffer_id);
        // The status is stored here because unlock, unlike lock, does not write it into the record
        // itself.
        record.status = kx7350_hwmem_buffer_unlock(pdev, per_open_index, record.buffer_id);
    }
    return KX7350_HWMEM_REQUEST_END(pdev, user, &record);
}
