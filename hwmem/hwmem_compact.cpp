// Compaction of board memory: idle wait, slide and the Scratch7 fence. The waits for the board let
// it go at every poll (hwctl/board_drain.h).
#include "hwmem/hwmem_compact.h"

#include "core/records.h"
#include "debug/debug_dump.h"
#include "hwctl/big_reset.h"
#include "hwctl/board_drain.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_dump.h"
#include "hwmem/hwmem_move.h"
#include "hwmem/hwmem_purge.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

constexpr uint32_t kPollLimit = 20000;          // 1 ms polls between progress checks
constexpr uint32_t kProgressLimit = 20000000;   // ms a progressing queue is waited for
constexpr uint64_t kFenceLoad = 0x4000000000001248ull;   // LoadReg Scratch7, data word follows
// SyncReg Scratch7 GE 2. The render-work queue's fence block sets 2 and nothing of the drain
// lowers it again; a copy that a reset of that queue cut loose in the engine may still raise it
// once more when it ends, which must not stop the other queues for good.
constexpr uint64_t kFenceWait = 0x3000000000024248ull;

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

// Queues a block of n command words without an event: 0 or the reservation's status; `bus`, when
// given, receives where the board reads the block. The drainer's blocks wait for room with the
// board let go (hwctl/board_drain.h); others take the room that is there now or none.
int queue_words(per_device* pdev, uint32_t per_open_index, uint32_t queue, const uint64_t* words, uint32_t n,
                bool draining = true, uint64_t* bus = nullptr) {
    uint32_t status = 0;
    uint64_t* block = draining ? kx7350_cqueue_free_space_draining(pdev, per_open_index, queue, n + 1, &status)
                               : kx7350_cqueue_free_space_now(pdev, per_open_index, queue, n + 1, &status);
    if (!block) {
        KX7350_LOG(LOG_ERROR, "Could not access the command queue.\n");
        return static_cast<int>(status);
    }
    for (uint32_t i = 0; i < n; ++i) block[i] = words[i];
    const cqueue& cq = pdev->cqueue[queue];
    if (bus) *bus = cq.cmd_bus_address + 8ull * static_cast<uint64_t>(block - cq.cmd_kva);
    kx7350_cqueue_write(pdev, per_open_index, queue, block, n, nullptr);
    return 0;
}

// Whether the board, its Consumer at ring position c and the producer at p, has yet to take the
// call pair that ends at position e.
bool not_taken(uint32_t c, uint32_t e, uint32_t p) { return c <= p ? (c < e && e <= p) : (e > c || e <= p); }

// Where a queue stands: the ring position it has reached, the block it runs or ran last and the
// position in that block.
struct queue_position {
    uint32_t consumer;
    uint64_t block;
    uint32_t at;
    bool operator==(const queue_position&) const = default;
};

queue_position position_of(per_device* pdev, uint32_t q) {
    const cqueue& cq = pdev->cqueue[q];
    return {kx7350_register_read32(pdev, DmaInConsumer + cq.register_offset) & cq.ring_mask,
            kx7350_register_read64(pdev, DmaInSubBase + cq.register_offset),
            kx7350_register_read32(pdev, DmaInSubConsumer + cq.register_offset)};
}

// Queue q is past the last fence wait queued on it: the board has taken the wait's call pair and
// stands no longer at its one word (it has reached the Return, or another block); or a reset of
// the queue threw the wait away.
bool wait_passed(const per_device* pdev, uint32_t q, const queue_position& now) {
    const hwmem_fence_record& fence = pdev->hwmem.fence;
    const cqueue& cq = pdev->cqueue[q];
    if (cq.reset_generation != fence.generation[q]) return true;
    if (not_taken(now.consumer, fence.word_end[q], cq.producer)) return false;
    return now.block != fence.word_block[q] || now.at != 0;
}

// Polls, the board let go, until every queue has passed its fence waits or a reset threw them
// away. A queue that makes no progress towards them for a fence's bound is hung: the dumps and the
// full reset, which throws them away. 0; KX7350_DR_ERR_HW_DEAD when the board left service;
// KX7350_DR_ERR_HW_HANG after such a reset.
int fence_waits_passed(per_device* pdev, uint32_t per_open_index) {
    hwmem_fence_record& fence = pdev->hwmem.fence;
    queue_position last[KX7350_CQUEUE_COUNT] = {};
    uint32_t polls = 0, still = 0;
    for (;;) {
        if (!kx7350_board_started(pdev)) return KX7350_DR_ERR_HW_DEAD;
        bool moved = false;
        for (uint32_t q = 0; q < KX7350_CQUEUE_COUNT; ++q) {
            if ((fence.waiting & (1u << q)) == 0) continue;
            const queue_position now = position_of(pdev, q);
            if (wait_passed(pdev, q, now)) {
                fence.waiting &= ~(1u << q);
                continue;
            }
            moved |= !(now == last[q]);
            last[q] = now;
        }
        if (fence.waiting == 0) break;
        if (polls == 0) KX7350_LOG(LOG_INFO, "Waiting for the other queues to pass the fence's waits.\n");
        still = moved ? 0 : still + 1;
        if (still > kPollLimit) {
            KX7350_LOG(LOG_ERROR, "Waited %dms and queues did not pass the fence's waits. Resetting the hardware.\n",
                       polls);
            kx7350_debug_dump(pdev, per_open_index);
            kx7350_big_reset(pdev, per_open_index, 0);
            return KX7350_DR_ERR_HW_HANG;
        }
        kx7350_drain_poll(pdev, per_open_index);
        ++polls;
    }
    if (polls != 0) KX7350_LOG(LOG_INFO, "Waited %dms.\n", polls);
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
    hwmem_fence_record& fence = pdev->hwmem.fence;
    const uint64_t load[2] = {kFenceLoad, 2};
    if (const int s = queue_words(pdev, per_open_index, render, load, 2); s != 0) return s;
    cqueue* cq = &pdev->cqueue[render];
    const uint32_t fence_end = cq->producer;  // the ring position past the fence block's call pair
    fence.generation[render] = cq->reset_generation;
    // Each wait takes the place of any earlier one on its queue, which the queue passes first.
    const uint32_t waiting_classes[] = {KX7350_EVENT_CLASS_UNLOAD, KX7350_EVENT_CLASS_LOAD};
    for (const uint32_t event_class : waiting_classes) {
        const uint32_t q = pdev->queue_map[event_class];
        if (q == render) continue;
        uint64_t block = 0;
        if (const int s = queue_words(pdev, per_open_index, q, &kFenceWait, 1, true, &block); s != 0) return s;
        fence.waiting |= 1u << q;
        fence.generation[q] = pdev->cqueue[q].reset_generation;
        fence.word_end[q] = pdev->cqueue[q].producer;
        fence.word_block[q] = block;
    }
    KX7350_LOG(LOG_INFO, "%s", texts.waiting);
    const uint32_t generation = cq->reset_generation;
    uint32_t polls = 0;
    for (;;) {
        kx7350_drain_poll(pdev, per_open_index);
        ++polls;
        if (cq->reset_generation != generation) {
            // A reset while the board was let go threw the fence block away with the copies.
            KX7350_LOG(LOG_ERROR, "Queue %d was reset under the fence: its copies are gone.\n", render);
            return KX7350_DR_ERR_HW_HANG;
        }
        // A 2 counts only once the queue has started the fence block: before that, Scratch7 may
        // still hold the 2 of an earlier fence. Past it, an operation that a reset of the queue cut
        // loose may have raised the counter once more: every copy before the fence is done then.
        const uint32_t c = kx7350_register_read32(pdev, DmaInConsumer + cq->register_offset) & cq->ring_mask;
        if (!not_taken(c, fence_end, cq->producer) && kx7350_register_read32(pdev, Scratch7) >= 2) break;
        if (polls > kPollLimit) {
            KX7350_LOG(LOG_ERROR, texts.failed, polls);
            return KX7350_DR_ERR_LIMIT;
        }
    }
    KX7350_LOG(LOG_INFO, "Waited %dms.\n", polls);
    KX7350_LOG(LOG_INFO, "%s", texts.complete);
    return 0;
}

int kx7350_hwmem_fence_handoff(per_device* pdev, uint32_t per_open_index, int fence_status) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // After a time-out the render-work queue has not reached the fence block: its waits stay on
    // record for the next drain's fence, or for the reset that the hang brings.
    if (fence_status == KX7350_DR_ERR_LIMIT) return fence_status;
    const int passed = fence_waits_passed(pdev, per_open_index);
    return passed == KX7350_DR_ERR_HW_DEAD ? passed : fence_status;
}

void kx7350_hwmem_fence_after_reset(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    hwmem_fence_record& fence = pdev->hwmem.fence;
    for (uint32_t q = 0; q < KX7350_CQUEUE_COUNT; ++q)
        if (pdev->cqueue[q].reset_generation != fence.generation[q]) fence.waiting &= ~(1u << q);
    const uint32_t render = pdev->queue_map[KX7350_EVENT_CLASS_RENDER];
    if (fence.waiting == 0 || pdev->cqueue[render].reset_generation == fence.generation[render]) return;
    KX7350_LOG(LOG_INFO, "Queue %d was reset under a fence that other queues wait for: queuing its Scratch7 again.\n",
               render);
    // The queue was reset: its room is there, and a reset holds the board while it lasts.
    const uint64_t load[2] = {kFenceLoad, 2};
    if (queue_words(pdev, per_open_index, render, load, 2, false) == 0)
        fence.generation[render] = pdev->cqueue[render].reset_generation;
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
    const uint32_t board_resets = kx7350_board_resets(pdev);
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
    const bool copies_may_run = kx7350_board_resets(pdev) == board_resets;
    kx7350_hwmem_moves_settle(pdev, per_open_index, fenced == 0 && copies_kept && moves_whole, copies_may_run);
    const int status = kx7350_hwmem_fence_handoff(pdev, per_open_index, fenced);
    if (status != 0) return status;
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
