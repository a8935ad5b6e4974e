// Queue space and submission: every block of work the driver hands to the board is reserved in
// a command queue, written by its caller, then committed with an optional event.
//
// A caller, holding the board's per_device_mutex from reservation to commit:
//   1. reserves with count = the most command words it will write, plus 1 when the block
//      completes an event (count + 1 is at most KX7350_CQUEUE_MAX_QWORDS);
//   2. on nullptr fails its request with the status (4: the board was reset under it);
//   3. writes its n command words at the returned address (n + 1, or n + 2 with an event, not
//      above count + 1), but neither the event word nor the Return;
//   4. takes its event slot (kx7350_event_slot_take) beforehand when the block completes one;
//   5. commits with kx7350_cqueue_write before any other reservation on the queue;
//   6. when it gives up after reserving, commits nothing, and when the queue then has sleepers
//      but no events pending, calls kx7350_queue_not_full_wakeup itself.
//
// `per_open_index` is the caller's open (0-15) or KX7350_PRIVATE_OPEN; `queue` is the physical
// queue, taken from per_device.queue_map for the role of the work.
#pragma once

#include <cstdint>

#include "hwctl/cqueue_record.h"
#include "hwctl/event_record.h"

struct per_device;

// Reserves room for one block of count + 1 qwords (the caller's words and the Return) that
// does not cross a page. Starts the queue when it is not active. When the queue is full, a
// client sleeps, with the board mutex let go, until event retirement makes room, or looks at the
// board itself every millisecond when no event is pending that could wake it; a newcomer waits
// behind clients already sleeping, and a client sleeps while the board drains before it takes any
// room. The driver's own work polls the board when nothing is pending. Answers the kernel
// address of the block, or nullptr; the status goes through `status` when it is not nullptr:
// 0; KX7350_DR_ERR_NO_ROOM (count + 1 above a page); KX7350_DR_ERR_FAILED (the private client
// would have to sleep); KX7350_DR_ERR_HW_HANG (no room within the queue's wait bound: the dumps
// ran and the board was reset, every pending event retired as failed); KX7350_DR_ERR_HW_DEAD (the
// board left service while the client slept at the drain). The caller looks again at what it
// planned when the reservation may have let the board go.
// The writer never reaches the block the board reads, so committed blocks are never overwritten.
uint64_t* kx7350_cqueue_free_space(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count,
                                   uint32_t* status);

// The drainer's own blocks (hwctl/board_drain.h): the on-board copies of a compaction or resize,
// the words around them and their fence, reserved by the routine that drains the board. Reserves
// as kx7350_cqueue_free_space does, ahead of any sleepers; when the queue is short of room it
// polls the board every millisecond with the board mutex let go (kx7350_drain_poll), up to the
// queue's wait bound, as a client's sleep, or 20000 polls, a board-memory fence's own bound, where
// that bound is all ones, no limit (then KX7350_DR_ERR_HW_HANG after the dumps and the full reset). Since the board drains, no other
// client's block lands between the drainer's blocks. Also KX7350_DR_ERR_HW_HANG when the queue
// was reset while the board was let go (the drainer's blocks before are gone), and
// KX7350_DR_ERR_HW_DEAD when the board left service meanwhile.
uint64_t* kx7350_cqueue_free_space_draining(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count,
                                            uint32_t* status);

// Reserves as kx7350_cqueue_free_space does when the room is there now, behind no sleeper; else
// answers nullptr with KX7350_DR_ERR_FAILED at once, without a line: it neither sleeps nor polls.
// For the driver's own blocks that must not wait holding a board mutex (the peer handshakes).
uint64_t* kx7350_cqueue_free_space_now(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count,
                                       uint32_t* status);

// Commits the block of n command words at `address` (the reservation's answer): appends the
// event word when `slot` is given, then the Return, adds the block's call pair to the ring and
// moves the queue's Producer register. With a slot it raises the queue's scratch_level and
// events_pending and fills the slot's in_use, client, failed, scratch_level, ring_end,
// incr_address and timeout_count; the issuer then names the event (kx7350_event_issue).
// Answers 0, KX7350_DR_ERR_NO_ROOM (the block would cross its page) or KX7350_DR_ERR_FAILED
// (outside the command area); nothing changes on a failure.
int kx7350_cqueue_write(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint64_t* address, uint32_t n,
                        event_slot* slot);

// Wakes, in order of arrival, the clients sleeping for room in the queue whose room is there
// now, up to the first one whose room is not. After a reset of the queue every sleeper is woken
// to reserve afresh. The caller holds per_device_mutex.
void kx7350_queue_not_full_wakeup(per_device* pdev, uint32_t per_open_index, cqueue* cq);
