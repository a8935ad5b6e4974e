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

// The fence behind a drainer's copies (compaction and resize, the only routines that queue
// on-board copies). It queues on the render-work queue a block that sets Scratch7 to 2 and steps
// that queue's own counter (its Scratch register, which the events' increments count up) to a new
// level, makes the load and unload queues wait until the counter has reached that level, and polls
// until it has: 0; KX7350_DR_ERR_LIMIT after 20000 polls of 1 ms; KX7350_DR_ERR_HW_HANG when the
// render-work queue was reset meanwhile (the copies are gone); or a reservation's status. The
// caller drains the board (hwctl/board_drain.h) while the copies' and the fence's waits for room,
// and the poll, let the board go: no client's block comes between the first copy and the fence
// block, where a render that waits for a load queued behind a fence word would wait for good. The
// drain ends at the fence, whatever the fence answered. The caller holds per_device_mutex.
//
// Why no queue is left waiting on a fence's word, and no wait resets a board:
// - The words wait for a level of a counter that only the render-work queue's own blocks raise,
//   in queue order, one step each: event increments and fence steps. Nothing lowers it while the
//   waiting queues keep their blocks. Copies, table loads and operations, a copy cut loose in the
//   engine included, touch Scratch7, not the counter, and clients' lists may not write it. Once
//   the counter has reached a wait's level, the wait holds for good: whatever is queued after the
//   drain, of any client or drainer, cannot make it false again.
// - A reset that leaves some queue of the board running (a class reset; the reset of the queues
//   that hold the halves of copies with the peer) starts each queue it reset with the counter at
//   the level of everything issued there, the fence's step included (keeps_level): waits on that
//   counter pass at once. A reset of a waiting queue throws its words away. Every other reset (a
//   full reset, a pulse of the bridge's bus that reached the board) resets every queue of the
//   board, words and counter alike; a drainer whose waiting queue was
//   reset while it waited for room there answers 4 before it queues a word on the new queue.
// - A fence that gave up leaves its block queued: the counter reaches the level once the engine
//   gets there, behind the copies, as the words intend; until then the waiting queues hold
//   transfers behind the copies. A hung engine is found and reset as any hung queue is, by the
//   time-out of a client's work.
// - The fence waits only for its own queue's counter, never for where another queue stands: it
//   judges no queue hung, so a queue behind slow work of its own or of the peer board (the other
//   half of a copy) delays no drain and brings no reset. The drainer's waits for room count a
//   queue hung only once the queue's own time-out has passed with no room (hwctl/cqueue_space.h).
// - Both revisions: the render-work queue is queue 0 or 2; the waits go to the other queue, the
//   counter and the words are built from the queue map alike.
// The counter is 32 bits, compared unsigned by the board: it would have to pass some four
// thousand million blocks of the render-work queue while a queue lags behind its wait.
int kx7350_hwmem_scratch7_fence(per_device* pdev, uint32_t per_open_index, const kx7350_fence_texts& texts);
