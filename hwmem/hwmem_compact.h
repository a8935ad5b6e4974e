// Compaction of board memory: the allocator's last resort after placement and purge. Movable
// buffers slide down by on-board copies so that free space gathers above them.
#pragma once

#include <cstdint>

struct per_device;

// Frees every stale buffer, waits until no queue has pending events, slides every movable buffer
// (not mapped through a portal, nothing pending on it) down as far as its alignment allows, and
// waits until all copies have run. Its waits (for the queues, for room for its copies and fence,
// for the fence) let the board go at every poll, the board draining meanwhile
// (hwctl/board_drain.h); it first sleeps while another compaction or resize drains the board. Buffers keep their identifiers, locks and rights; only their addresses change.
// Answers 0; KX7350_DR_ERR_NO_COMPACT (34) when compaction is switched off or a board-to-board
// copy is in progress; KX7350_DR_ERR_LIMIT (2) when a queue did not go idle or the copies did not
// complete, KX7350_DR_ERR_HW_HANG (4) when a reset threw the copies away (the buffers moved are
// then damaged, and what their copies may still reach is held, see hwmem_damage.h);
// KX7350_DR_ERR_NO_RECORDS (18) when an alignment gap found no spare record; 6 when the board left
// service while it slept or waited for room; or a queue reservation's status. The caller holds per_device_mutex.
int kx7350_hwmem_compact(per_device* pdev, uint32_t per_open_index);

// Makes the render-work queue start the copies queued after it only once the board has reached
// every block already queued on the load and unload queues: 0 or the reservation's status.
// The caller holds per_device_mutex.
int kx7350_hwmem_consumer_wait(per_device* pdev, uint32_t per_open_index);

// Texts of a fence's user: while waiting, on time-out (with the milliseconds), when complete.
struct kx7350_fence_texts {
    const char* waiting;
    const char* failed;
    const char* complete;
};

// Queues a block that sets Scratch7 to 2 behind every copy queued on the render-work queue, makes
// the load and unload queues wait until Scratch7 is at least 2 (each wait recorded in
// hwmem.fence), and polls until the board has passed that block: 0, KX7350_DR_ERR_LIMIT after
// 20000 polls of 1 ms, KX7350_DR_ERR_HW_HANG when the render-work queue was reset meanwhile (the
// copies are gone), or a reservation's status. A 2 left by an earlier fence does not count: the
// render-work queue must also have started the fence block.
// Every copy sets Scratch7 back to 0, so no client's block may come between a sequence's first
// copy and its fence block: a client's render queued there could wait for a load held there. The
// caller drains the board (hwctl/board_drain.h), so the copies' and the fence's waits for queue
// room, and the poll, let the board go with nothing of another client queued meanwhile; it ends
// the drain only after kx7350_hwmem_fence_handoff. The caller holds per_device_mutex.
int kx7350_hwmem_scratch7_fence(per_device* pdev, uint32_t per_open_index, const kx7350_fence_texts& texts);

// The fence's hand-off to the other queues, the last step before its caller ends the drain, with
// the fence's status. A client's render queued once the drain has ended may clear Scratch7 (its
// table loads count from 0) and later copies do, so a queue that had not yet reached its wait
// would then wait for good: unless the fence timed out, this polls, the board let go, until every
// queue has passed its waits or a reset threw them away (a reset of the render-work queue queues
// the block that sets 2 again, kx7350_hwmem_fence_after_reset). A queue that makes no progress
// towards them for a fence's bound is hung: the dumps and the full reset. After a time-out the
// render-work queue has not reached the fence block, and the waits stay on record. Answers the
// fence's status, or KX7350_DR_ERR_HW_DEAD when the board left service meanwhile.
// The caller holds per_device_mutex.
int kx7350_hwmem_fence_handoff(per_device* pdev, uint32_t per_open_index, int fence_status);

// After a reset of some of the board's queues. Fence waits not yet seen passed may still hold the
// load and unload queues, or lie ahead of them; when the reset threw away the fence's block on
// the render-work queue (with the copies before it) but not those waits, only a full reset or a
// client's time-out would ever release them. The block that sets Scratch7 to 2 is queued again on
// the restarted render-work queue: the copies are gone, so the transfers behind the waits may run.
// The caller holds per_device_mutex.
void kx7350_hwmem_fence_after_reset(per_device* pdev, uint32_t per_open_index);
