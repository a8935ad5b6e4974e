// Buffer resize: allocate, copy on the board, wait, exchange identifier slots, release.
#include "hwmem/hwmem_resize.h"

#include <cstring>
#include <utility>

#include "core/low32.h"
#include "core/records.h"
#include "hwctl/board_drain.h"
#include "hwmem/hwmem_alloc.h"
#include "hwmem/hwmem_attach.h"
#include "hwmem/hwmem_bits.h"
#include "hwmem/hwmem_compact.h"
#include "hwmem/hwmem_dump.h"
#include "hwmem/hwmem_held.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_onboard_copy.h"
#include "hwmem/hwmem_place.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_request.h"
#include "hwmem/hwmem_state.h"
#include "include/kx7350_ioctl.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// lock_count and the map, load, unload and render counts.
constexpr uint32_t kLockAndCounters = kx7350_hwmem_bits(KX7350_HWMEM_LOCK_COUNT) | KX7350_HWMEM_WORK_BITS;
// What the region itself is: in_use, can_compact and need_to_free.
constexpr uint32_t kOwnBits = kx7350_hwmem_bits(KX7350_HWMEM_IN_USE) | kx7350_hwmem_bits(KX7350_HWMEM_CAN_COMPACT) |
                              kx7350_hwmem_bits(KX7350_HWMEM_NEED_TO_FREE);
constexpr uint32_t kMapBits = kx7350_hwmem_bits(KX7350_HWMEM_MAP_COUNT);
// What the new record takes over: the locks and the pending loads, unloads and renders. Live
// portal mappings stay with the old region, which they still show.
constexpr uint32_t kTakenOver = kLockAndCounters & ~kMapBits;

// True when the request's padded extents fit the copy's registers, as do the old buffer's.
bool copy_fits(per_device* pdev, uint32_t per_open_index, const buffer_record* old, const buffer_descriptor& asked) {
    if (kx7350_copy_width(old->actual_element_size, old->array_size_reg[0] + 1) > KX7350_HWMEM_MAX_EXTENT) return false;
    // A descriptor the allocation refuses is left to it, with its own status.
    if (kx7350_hwmem_descriptor_check(pdev, per_open_index, &asked) != 0) return true;
    buffer_record sized{};
    if (kx7350_hwmem_compute_allocation_amount(pdev, per_open_index, &sized, &asked) != 0) return true;
    return kx7350_copy_width(sized.actual_element_size, sized.array_size_reg[0] + 1) <= KX7350_HWMEM_MAX_EXTENT;
}

// The new record takes over the old one's locks and pending counts; the old region keeps only
// what its own pre-resize portal mappings need, and those mappings now name it by the temporary
// identifier, so that their unmaps count down the region they show. Byte counters follow the
// lock rule.
void exchange(per_device* pdev, buffer_info* s, buffer_info* t) {
    buffer_record* old = s->buffer_record;
    buffer_record* fresh = t->buffer_record;
    std::swap(s->in_use, t->in_use);
    std::swap(s->per_open_index, t->per_open_index);
    fresh->buffer_info_index = s->index;
    s->buffer_record = fresh;
    old->buffer_info_index = t->index;
    t->buffer_record = old;

    const bool old_locked = kx7350_hwmem_get(old, KX7350_HWMEM_LOCK_COUNT) != 0;
    fresh->state = (old->state & kTakenOver) | (fresh->state & ~kTakenOver);
    std::memcpy(fresh->lock_per_open, old->lock_per_open, sizeof fresh->lock_per_open);
    if (kx7350_hwmem_get(fresh, KX7350_HWMEM_LOCK_COUNT) == 0) kx7350_hwmem_bytes_to_free(pdev, fresh->size);

    // Work queued before the resize has run (the copy waited for it), so the old region keeps no
    // lock and no pending count; its map count stays for the portals that still reach it.
    old->state &= kOwnBits | kMapBits;
    std::memset(old->lock_per_open, 0, sizeof old->lock_per_open);
    if (old_locked) kx7350_hwmem_bytes_to_free(pdev, old->size);
    if (kx7350_hwmem_get(old, KX7350_HWMEM_MAP_COUNT) == 0) return;
    for (mapping_data_structure& entry : pdev->mapping_data_structure)
        if (entry.in_use && entry.kind == KX7350_MAPPING_KIND_HW && entry.buffer_id == s->id) entry.buffer_id = t->id;
}

// The checks, in the order of their refusals: the identifier and the caller's rights, then what
// no retry can change (30), and last what the end of other work makes possible (37). Answers 0
// with the slot and whether new extents are asked for, or the refusal.
int resize_check(per_device* pdev, uint32_t per_open_index, const Kx7350_dr_buffer_attach* buffer_lock,
                 buffer_info** slot, bool* reshape) {
    int status = 0;
    buffer_info* s = KX7350_HWMEM_ID_VALIDATE(pdev, buffer_lock->buffer_id, &status);
    if (!s) return status;
    if ((status = KX7350_HWMEM_PERMISSION_CHECK(s, per_open_index, KX7350_RIGHTS_RESIZE)) != 0) return status;
    if ((status = KX7350_HWMEM_MAP_ACCESS_CHECK(s, per_open_index, KX7350_RIGHTS_RESIZE)) != 0) return status;
    if ((status = KX7350_HWMEM_DAMAGE_CHECK(s)) != 0) return status;
    *slot = s;
    const buffer_record* old = s->buffer_record;
    const buffer_descriptor& asked = buffer_lock->buffer_descriptor;
    if (static_cast<uint32_t>(asked.element_size) != old->actual_element_size) {
        KX7350_LOG(LOG_ERROR, "re-size can not change array element size\n");
        return KX7350_DR_ERR_RANGE;
    }
    // The shape as the client reads it back: extents in elements.
    buffer_descriptor now{};
    kx7350_hwmem_descriptor_from_record(pdev, per_open_index, old, &now);
    *reshape = asked.dimension != now.dimension || asked.buffer_size.width != now.buffer_size.width ||
               asked.buffer_size.height != now.buffer_size.height || asked.buffer_size.depth != now.buffer_size.depth;
    if (!*reshape) return 0;
    if (old->dimension != 2 || asked.dimension != 2) {
        KX7350_LOG(LOG_ERROR, "driver can only re-size 3 dimensional arrays\n");
        return KX7350_DR_ERR_RANGE;
    }
    if (!copy_fits(pdev, per_open_index, old, asked)) {
        KX7350_LOG(LOG_ERROR, "re-size extent too wide for a board copy\n");
        return KX7350_DR_ERR_RANGE;
    }
    if (old->chunked_transfers != 0) {
        // A transfer queued in chunks goes on writing the region it started with.
        KX7350_LOG(LOG_ERROR, "re-size waits for a transfer still being queued, try again\n");
        return KX7350_DR_ERR_EVENT_BUSY;
    }
    if (pdev->peer_copy_busy != 0) {
        // A board-to-board copy between its entry and exit needs this board's mutex back; the
        // copy and fence of the reshape would wait on it while holding that mutex.
        KX7350_LOG(LOG_ERROR, "re-size waits for a board-to-board copy, try again\n");
        return KX7350_DR_ERR_EVENT_BUSY;
    }
    return 0;
}

// The client's slot still holds the buffer the resize began with: the board was let go since.
bool still_the_buffer(per_device* pdev, uint32_t per_open_index, const buffer_info* s, uint32_t client_id,
                      const buffer_record* old) {
    if (s->in_use && s->id == client_id && s->buffer_record == old) return true;
    KX7350_LOG(LOG_ERROR, "Buffer ID %08Xh went away during its re-size\n", client_id);
    return false;
}

// What became of the reshape's copy: whether its fence did not confirm it, and the board's reset
// count when it was queued (kx7350_hwmem_copies_may_run).
struct resize_copy {
    bool unconfirmed;
    uint32_t resets_when_queued;
};

// The new buffer, under a temporary identifier in *temporary, with the old contents copied into
// it and the fence passed. Answers 0 or the first failure; *temporary stays nullptr when the
// allocation failed, and *copy tells whether a copy was queued that its fence did not confirm.
int resize_reshape(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock, buffer_info* s,
                   buffer_info** temporary, resize_copy* copy) {
    const uint32_t client_id = buffer_lock->buffer_id;
    buffer_record* old = s->buffer_record;
    const buffer_descriptor asked = buffer_lock->buffer_descriptor;
    // A driver lock keeps the buffer out of its own allocation's purge; compaction may still
    // move it, so its address is read afterwards.
    KX7350_HWMEM_LOCK_TAKE(pdev, KX7350_PRIVATE_OPEN, old);
    int status = kx7350_hwmem_buffer_allocate(pdev, per_open_index, buffer_lock, 1);
    kx7350_hwmem_lock_drop(pdev, KX7350_PRIVATE_OPEN, old, false);
    if (status != 0) {
        KX7350_LOG(LOG_ERROR, "Failed to allocate buffer for re-size\n");
        buffer_lock->buffer_descriptor = asked;
        return status;
    }
    const uint32_t temporary_id = buffer_lock->buffer_id;
    KX7350_LOG(LOG_DETAIL, "temporary buffer ID 0x%08X\n", temporary_id);
    buffer_info* t = &pdev->hwmem.buffer_info[temporary_id & 0xFF];
    *temporary = t;
    buffer_record* fresh = t->buffer_record;
    // Other clients' work drains while the copy waits for the queues, for room and for its fence.
    kx7350_drain_begin(pdev, per_open_index);
    status = kx7350_hwmem_consumer_wait(pdev, per_open_index);
    if (status == 0 && !still_the_buffer(pdev, per_open_index, s, client_id, old)) status = KX7350_DR_ERR_BAD_ID;
    if (status == 0) {
        // Read after the wait for the queues, which lets the board go: a reset during that wait
        // came before the copy and stops nothing of it.
        copy->resets_when_queued = kx7350_board_resets(pdev);
        status = kx7350_copy_hw_memory(pdev, per_open_index, old->address, fresh->address, old, fresh, 0);
        if (status != 0) KX7350_LOG(LOG_ERROR, "Failed to copy data\n");
    }
    if (status == 0) {
        static const kx7350_fence_texts texts = {"Waiting for render/copy to complete.\n",
                                                 "Waited %dms and copy not complete, failing.\n",
                                                 "Resize copy complete.\n"};
        status = kx7350_hwmem_scratch7_fence(pdev, per_open_index, texts);
        copy->unconfirmed = status != 0;
    }
    kx7350_drain_end(pdev, per_open_index);
    // The board was let go: the buffer must still be the one copied. (The new one belongs to the
    // caller's open, whose requests wait for this one.)
    if (status == 0 && !still_the_buffer(pdev, per_open_index, s, client_id, old)) status = KX7350_DR_ERR_BAD_ID;
    return status;
}

// After the reshape: on success the client's slot takes the new region and the temporary slot
// the old one, which is released, or held by the driver while portals made before still show it.
// On failure the new region is released, or held by the driver while the copy may still write it.
// Whether it may is judged here, where the hold is made: a full reset gives back what the driver
// held before it, so one that came at any time since the copy was queued leaves nothing to hold,
// and one that came before leaves the copy to run.
void resize_exchange(per_device* pdev, uint32_t per_open_index, buffer_info* s, buffer_info* t, int status,
                     const resize_copy& copy) {
    if (status == 0) {
        exchange(pdev, s, t);
        if (kx7350_hwmem_get(t->buffer_record, KX7350_HWMEM_MAP_COUNT) != 0) {
            kx7350_hwmem_hold_for_driver(pdev, per_open_index, t);
        } else {
            kx7350_hwmem_buffer_free(pdev, per_open_index, t->index);
        }
    } else if (copy.unconfirmed && kx7350_hwmem_copies_may_run(pdev, copy.resets_when_queued)) {
        kx7350_hwmem_hold_for_driver(pdev, per_open_index, t);
    } else {
        kx7350_hwmem_buffer_free(pdev, per_open_index, t->index);
    }
}

}  // namespace

int kx7350_hwmem_buffer_resize(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_attach* buffer_lock) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    KX7350_LOG(LOG_DETAIL, "dumping buffer_lock -> 0x%08X :\n", kx7350_low32(buffer_lock));
    kx7350_dump_buffer_lock(pdev, per_open_index, buffer_lock, LOG_DETAIL, kx7350_trace_shift);

    const uint32_t client_id = buffer_lock->buffer_id;
    buffer_info* s = nullptr;
    bool reshape = false;
    // A resize queues copies: it sleeps while another compaction or resize drains the board.
    int status = kx7350_drain_wait(pdev, per_open_index);
    if (status == 0) status = resize_check(pdev, per_open_index, buffer_lock, &s, &reshape);
    if (status == 0 && !reshape) {
        KX7350_LOG(LOG_INFO, "only changing permissions\n");
        s->buffer_record->permission_share = static_cast<uint8_t>(buffer_lock->permission_share);
    } else if (status == 0) {
        buffer_info* t = nullptr;
        resize_copy copy{};
        status = resize_reshape(pdev, per_open_index, buffer_lock, s, &t, &copy);
        if (t) {
            resize_exchange(pdev, per_open_index, s, t, status, copy);
            buffer_lock->buffer_id = client_id;
        }
    }
    buffer_lock->status = status;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_ioctl_buffer_resize(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    Kx7350_dr_buffer_attach buffer_lock;
    const int begun = KX7350_HWMEM_REQUEST_BEGIN(pdev, user, &buffer_lock, "Kx7350_dr_buffer_attach");
    if (begun == KX7350_DR_ERR_COPY_FAULT) return begun;
    if (begun == KX7350_DR_OK) kx7350_hwmem_buffer_resize(pdev, per_open_index, &buffer_lock);
    return KX7350_HWMEM_REQUEST_END(pdev, user, &buffer_lock);
}
