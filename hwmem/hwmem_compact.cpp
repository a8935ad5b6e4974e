// Compaction of board memory: idle wait, slide and the Scratch7 fence. The waits for the board let
// it go at every poll (hwctl/board_drain.h).
#include "hwmem/hwmem_compact.h"

#include "core/records.h"
#include "hwctl/board_drain.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_dump.h"
#include "hwmem/hwmem_held.h"
#include "hwmem/hwmem_move.h"
#include "hwmem/hwmem_purge.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

constexpr uint32_t kPollLimit = 20000;          // 1 ms polls between progress checks
constexpr uint32_t kProgressLimit = 20000000;   // ms a progressing queue is waited for
constexpr uint64_t kFenceLoad = 0x4000000000001248ull;   // LoadReg Scratch7, data word follows

bool is_free(const buffer_record* r) { return !kx7350_hwmem_is_buffer(r); }

// Waits until no physical queue has pending events, retiring finished events itself at every poll
// (the interrupt work retires them too while the board is let go). Answers 0 or
// KX7350_DR_ERR_LIMIT.
int queue_idle_wait(per_device* pdev, uint32_t per_open_index) {
    for (uint32_t q = 0; q < KX7350_CQUEUE_COUNT; ++q) {
        cqueue* cq = &pdev->cqueue[q];
        uint32_t consumer = kx7350_register_read32(pdev, DmaInConsumer + 0x38 * q);
        uint32_t sub = kx7350_register_read32(pdev, DmaInSubConsumer + 0x38 * q);
        KX7350_LOG(LOG_INFO, "Waiting for events to finish in queue %d.\n", q);
        uint32_t polls = 0, waited = 0;
        while (cq->events_pending != 0) {
            kx7350_drain_poll(pdev, per_open_index);
            ++polls, ++waited;
            kx7350_host()->reset_steps.retire_class[KX7350_EVENT_CLASS_LOAD](pdev, per_open_index, 0);
            kx7350_host()->reset_steps.retire_class[KX7350_EVENT_CLASS_UNLOAD](pdev, per_open_index, 0);
            kx7350_host()->reset_steps.retire_class[KX7350_EVENT_CLASS_RENDER](pdev, per_open_index, 0);
            if (polls <= kPollLimit) continue;
            polls = 0;
            const uint32_t now = kx7350_register_read32(pdev, DmaInConsumer + 0x38 * q);
            const uint32_t now_sub = kx7350_register_read32(pdev, DmaInSubConsumer + 0x38 * q);
            if (now == consumer && now_sub == sub) {
                KX7350_LOG(LOG_ERROR, "Waited %dms and still not idle. Failing compact.\n", waited);
                return KX7350_DR_ERR_LIMIT;
            }
            if (waited >= kProgressLimit) {
                KX7350_LOG(LOG_ERROR, "Waited %dms, not idle and queues still progressing. Failing compact.\n", waited);
                return KX7350_DR_ERR_LIMIT;
            }
            KX7350_LOG(LOG_DETAIL, "Waited %dms but queues progressing. Waiting some more.\n", waited);
            polls = 1, consumer = now, sub = now_sub;
        }
        if (polls != 0) KX7350_LOG(LOG_INFO, "Waited %dms.\n", waited);
    }
    KX7350_LOG(LOG_INFO, "All events finished.\n");
    return 0;
}

// Queues a block of n command words without an event, waiting for room with the board let go
// (hwctl/board_drain.h): 0 or the reservation's status.
int queue_words(per_device* pdev, uint32_t per_open_index, uint32_t queue, const uint64_t* words, uint32_t n) {
    uint32_t status = 0;
    uint64_t* block = kx7350_cqueue_free_space_draining(pdev, per_open_index, queue, n + 1, &status);
    if (!block) {
        KX7350_LOG(LOG_ERROR, "Could not access the command queue.\n");
        return static_cast<int>(status);
    }
    for (uint32_t i = 0; i < n; ++i) block[i] = words[i];
    kx7350_cqueue_write(pdev, per_open_index, queue, block, n, nullptr);
    return 0;
}

// Region `f` takes in the free region directly above it.
void absorb_next(per_device* pdev, buffer_record* f) {
    buffer_record* b = f->link.next;
    f->size += b->size;
    if (pdev->hwmem.next_buffer == b) pdev->hwmem.next_buffer = f;
    kx7350_hwmem_region_retire(pdev, b);
}

// A region the slide may move. After the idle wait a buffer still counting a load or unload
// belongs to a transfer that sleeps for queue room between its chunks: its later chunks are built
// for its present address, so it stays where it is. One counting a render belongs to a render
// queued while the board was let go, which reads it where it is.
bool movable(const buffer_record* r) {
    return kx7350_hwmem_get(r, KX7350_HWMEM_CAN_COMPACT) == 1 && kx7350_hwmem_get(r, KX7350_HWMEM_LOAD_COUNT) == 0 &&
           kx7350_hwmem_get(r, KX7350_HWMEM_UNLOAD_COUNT) == 0 && kx7350_hwmem_get(r, KX7350_HWMEM_RENDER_COUNT) == 0;
}

// Slides movable buffers down past the free regions below them. Each buffer takes its new place in
// the region list before its copies are queued, so that the list is whole whenever a copy's wait
// for room lets the board go: the buffer in motion is not freed, mapped or written meanwhile, and
// nothing is placed where its copies reach, so the free region above it stays, as the slide's
// place in the list. Every step plans afresh from there. Answers 0, KX7350_DR_ERR_NO_RECORDS when
// an alignment gap found no spare record, or the status of a move whose copies could not all be
// queued (the queue reset, hung or the board gone: the buffer is then lost with the moves before).
int slide(per_device* pdev, uint32_t per_open_index) {
    buffer_record* const head = pdev->hwmem.buffer_list;
    buffer_record* f = head;
    for (;;) {
        while (f != kx7350_hwmem_last_region(pdev) && !(is_free(f) && movable(f->link.next)))
            f = f->link.next;
        if (f == kx7350_hwmem_last_region(pdev)) return 0;
        buffer_record* b = f->link.next;
        if (is_free(b)) {
            absorb_next(pdev, f);
            continue;
        }
        const uint32_t target = (f->address + b->alignment - 1) & ~(b->alignment - 1);
        if (target >= b->address) {
            KX7350_LOG(LOG_INFO,
                       "Free buffer too small for needed alignment. Skipping. (free 0x%0x, full 0x%0x, alignment 0x%0x\n",
                       f->address, b->address, b->alignment);
            f = b;
            continue;
        }
        if (f->address % b->alignment != 0) {
            KX7350_LOG(LOG_INFO, "Splitting free space for alignment. Current buffer needs 0x%08X, new is at 0x%0x\n",
                       b->alignment, f->address);
            buffer_record* g = kx7350_hwmem_spare_take(pdev, per_open_index);
            if (!g) return KX7350_DR_ERR_NO_RECORDS;
            kx7350_hwmem_region_make_free(g, f->address, target - f->address);
            f->size -= g->size;
            f->address = target;
            kx7350_hwmem_region_insert_before(pdev, f, g);
            KX7350_LOG(LOG_INFO, "Added free buffer of 0x%08X bytes.\n", g->size);
        }
        const uint32_t from = b->address;
        kx7350_hwmem_move_begin(pdev, b, f->address);
        // b takes f's place; f now ends where b ended.
        b->link.prev->link.next = b->link.next;
        b->link.next->link.prev = b->link.prev;
        b->address = f->address;
        f->address = b->address + b->size;
        kx7350_hwmem_region_insert_before(pdev, f, b);
        if (f != kx7350_hwmem_last_region(pdev) && is_free(f->link.next)) absorb_next(pdev, f);
        const int status = kx7350_move_hw_buffer(pdev, per_open_index, b, from, b->address, 0);
        if (status != 0) {
            KX7350_LOG(LOG_ERROR, "kx7350_move_hw_buffer failed, status 0x%0X\n", status);
            return status;
        }
    }
}

// Waits until queue q has started every block queued on it (its Consumer has reached its
// producer). The board drains meanwhile: what reaches q then is work queued in part before, which
// is waited for too. A queue that a reset left inactive holds nothing (its record still shows the
// producer from before the reset).
int wait_until_started(per_device* pdev, uint32_t per_open_index, uint32_t q) {
    const cqueue& cq = pdev->cqueue[q];
    for (uint32_t polls = 0;; ++polls) {
        if (!cq.active) return 0;
        const uint32_t c = kx7350_register_read32(pdev, DmaInConsumer + cq.register_offset) & cq.ring_mask;
        if (c == cq.producer) return 0;
        if (polls > kPollLimit) {
            KX7350_LOG(LOG_ERROR, "Waited %dms and queue %d did not reach its last block.\n", polls, q);
            return KX7350_DR_ERR_LIMIT;
        }
        kx7350_drain_poll(pdev, per_open_index);
    }
}

}  // namespace

// The render-work queue starts its copies only once queues 0 and 2 have started every block
// queued before them. Its consumer-wait words compare ring positions, which does not survive the
// end of the ring: the fence words queued on a queue behind the wait can carry its Consumer past
// the end, where it reads low again, and the render-work queue's wait on its own Consumer reads
// low once the wait's own call pair ends the ring; either way the wait never holds. So the host
// waits for the other queue here, and the words wait for position 0, which always holds.
int kx7350_hwmem_consumer_wait(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    const uint32_t render = pdev->queue_map[KX7350_EVENT_CLASS_RENDER];
    for (uint32_t q = 0; q <= 2; q += 2) {
        if (q == render) continue;
        if (const int s = wait_until_started(pdev, per_open_index, q); s != 0) return s;
    }
    const uint64_t p0 = 0, p2 = 0;
    const uint64_t words[2] = {(0x30000000 | p0 >> 16) << 32 | ((p0 << 16 | 0x4108) & 0xFFFFFFFF),
                               (0x30000000 | p2 >> 16) << 32 | ((p2 << 16 | 0x4178) & 0xFFFFFFFF)};
    return queue_words(pdev, per_open_index, render, words, 2);
}

int kx7350_hwmem_scratch7_fence(per_device* pdev, uint32_t per_open_index, const kx7350_fence_texts& texts) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    const uint32_t render = pdev->queue_map[KX7350_EVENT_CLASS_RENDER];
    cqueue* cq = &pdev->cqueue[render];
    const uint64_t block[3] = {kFenceLoad, 2, kx7350_command_counter_step(render)};
    if (const int s = queue_words(pdev, per_open_index, render, block, 3); s != 0) return s;
    // The step counts as an event's increment does: the levels of later events lie past it.
    const uint32_t level = ++cq->scratch_level;
    const uint32_t generation = cq->reset_generation;
    const uint64_t wait = kx7350_command_wait(render, KX7350_SYNC_GE, level);
    // Class by class: a queue that carries both loads and unloads gets the wait twice.
    const uint32_t waiting_classes[] = {KX7350_EVENT_CLASS_UNLOAD, KX7350_EVENT_CLASS_LOAD};
    for (const uint32_t event_class : waiting_classes) {
        const uint32_t q = pdev->queue_map[event_class];
        if (q == render) continue;
        if (const int s = queue_words(pdev, per_open_index, q, &wait, 1); s != 0) return s;
    }
    KX7350_LOG(LOG_INFO, "%s", texts.waiting);
    uint32_t polls = 0;
    for (;;) {
        kx7350_drain_poll(pdev, per_open_index);
        ++polls;
        if (cq->reset_generation != generation) {
            // A reset while the board was let go threw the fence block away with the copies.
            KX7350_LOG(LOG_ERROR, "Queue %d was reset under the fence: its copies are gone.\n", render);
            return KX7350_DR_ERR_HW_HANG;
        }
        // The counter reaches the level once the queue has run the fence block, and so every copy
        // before it; Scratch7 may read 2 before that, left by an earlier fence.
        const uint32_t counter = kx7350_register_read32(pdev, DmaInScratch + cq->register_offset);
        if (kx7350_event_done(level, counter)) break;
        if (polls > kPollLimit) {
            KX7350_LOG(LOG_ERROR, texts.failed, polls);
            return KX7350_DR_ERR_LIMIT;
        }
    }
    KX7350_LOG(LOG_INFO, "Waited %dms.\n", polls);
    KX7350_LOG(LOG_INFO, "%s", texts.complete);
    return 0;
}

namespace {

// The slide and its fence, once the queues are idle and have started every block before the
// copies. Answers the fence's status, or the slide's when the fence passed.
int slide_and_fence(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_INFO, "Buffers before defrag:\n");
    kx7350_dump_memory_map(pdev, per_open_index, LOG_INFO, kx7350_trace_shift);
    // A reset of the render-work queue throws away the copies it holds, but not the one the engine
    // runs, which still writes when it ends; only a reset of the board stops that one too.
    const cqueue& copies = pdev->cqueue[pdev->queue_map[KX7350_EVENT_CLASS_RENDER]];
    const uint32_t generation = copies.reset_generation;
    // Read after the waits for the queues, which let the board go, and before the first copy.
    const uint32_t resets_when_queued = kx7350_board_resets(pdev);
    const int slid = slide(pdev, per_open_index);
    // A move whose copies were not all queued is no move: whatever came of the fence, it cannot
    // confirm that buffer.
    const bool moves_whole = slid == 0 || slid == KX7350_DR_ERR_NO_RECORDS;
    static const kx7350_fence_texts texts = {
        "Waiting for renders to complete.\n",
        "Waited %dms and renders not complete. Failing compact. MAY BE BUFFER CORRUPTION!\n",
        "Compaction renders complete.\n"};
    // The fence follows whatever copies were queued, also when the slide stopped early.
    const int fenced = kx7350_hwmem_scratch7_fence(pdev, per_open_index, texts);
    const bool copies_kept = copies.reset_generation == generation;
    const bool copies_may_run = kx7350_hwmem_copies_may_run(pdev, resets_when_queued);
    kx7350_hwmem_moves_settle(pdev, per_open_index, fenced == 0 && copies_kept && moves_whole, copies_may_run);
    if (fenced != 0) return fenced;
    // A reset while the slide had let the board go threw its copies away before the fence.
    if (!copies_kept) return KX7350_DR_ERR_HW_HANG;
    pdev->hwmem.next_buffer = kx7350_hwmem_last_region(pdev);
    KX7350_LOG(LOG_INFO, "Buffers after defrag:\n");
    kx7350_dump_memory_map(pdev, per_open_index, LOG_INFO, kx7350_trace_shift);
    return slid;
}

// A board-to-board copy between its entry and exit needs this board's mutex back before its
// queues can drain, and holds buffers of both boards: no compaction then.
bool copy_in_progress(per_device* pdev, uint32_t per_open_index) {
    if (pdev->peer_copy_busy == 0) return false;
    KX7350_LOG(LOG_INFO, "No compaction while a board-to-board copy is in progress.\n");
    return true;
}

}  // namespace

int kx7350_hwmem_compact(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    int status = kx7350_drain_wait(pdev, per_open_index);
    if (status == 0) {
        int32_t freed = 0;
        kx7350_hwmem_free_some_buffers(pdev, per_open_index, 512, &freed);
        status = KX7350_DR_ERR_NO_COMPACT;
    }
    if (status == KX7350_DR_ERR_NO_COMPACT && !copy_in_progress(pdev, per_open_index) &&
        pdev->hwmem.compact_enabled == 1) {
        // Other clients' work drains meanwhile; what the board holds is looked at again after.
        kx7350_drain_begin(pdev, per_open_index);
        status = queue_idle_wait(pdev, per_open_index);
        // A copy that had passed its own wait may have begun while the board was let go.
        if (status == 0 && copy_in_progress(pdev, per_open_index)) status = KX7350_DR_ERR_NO_COMPACT;
        if (status == 0) status = kx7350_hwmem_consumer_wait(pdev, per_open_index);
        if (status == 0) status = slide_and_fence(pdev, per_open_index);
        kx7350_drain_end(pdev, per_open_index);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
