// Queue space and submission.
#include "hwctl/cqueue_space.h"

#include "core/dki_wait.h"
#include "core/low32.h"
#include "core/records.h"
#include "debug/debug_dump.h"
#include "hwctl/big_reset.h"
#include "hwctl/board_drain.h"
#include "hwctl/cqueue.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

namespace {

constexpr uint32_t kDefaultWaitMs = 10000;
constexpr uint32_t kPollMicroseconds = 1000;
constexpr int32_t kWakeBoost = 2;
constexpr uint32_t kSliceMs = 20;
// With nothing pending on the queue the sleeper itself looks at the board after each slice: as
// often as a busy wait would, but with the board let go.
constexpr uint32_t kWatchSliceMs = 1;
// A queue's time-out of all ones means no limit for a client's own sleep only: the driver's own
// blocks then wait as long as a board-memory fence waits for the copies it ends.
constexpr uint32_t kUnlimitedMs = 0xFFFFFFFF;
constexpr uint32_t kDrainerUnlimitedWaitMs = 20000;

// Qwords from `address` to the end of its 4 KB page: 512 at a page start.
uint32_t page_left(const uint64_t* address) {
    return (KX7350_CQUEUE_PAGE_BYTES - reinterpret_cast<uintptr_t>(address) % KX7350_CQUEUE_PAGE_BYTES) / 8;
}

// The counts cannot tell a full area from an empty one, so the writer must never reach the
// block at cmd_read: a block may end no closer than one qword before it. The head always ends
// at cmd_read; the tail does when cmd_read is the area's start, where the writer wraps to.
uint32_t head_room(const cqueue* cq) { return cq->free_head ? cq->free_head - 1 : 0; }
uint32_t tail_room(const cqueue* cq) {
    return cq->free_tail && cq->cmd_read == cq->cmd_kva ? cq->free_tail - 1 : cq->free_tail;
}
bool room_for(const cqueue* cq, uint32_t need) {
    return cq->ring_free >= 2 && (need <= head_room(cq) || need <= tail_room(cq));
}

// Joins the circular list of sleepers: at its end, or at its head for a client that was woken
// and found its room gone, so that it keeps its turn.
void sleeper_join(cqueue* cq, per_open* po, bool first) {
    if (!cq->sleepers) {
        po->list_prev = po;
        po->list_next = po;
        cq->sleepers = po;
    } else {
        per_open* head = cq->sleepers;
        per_open* last = head->list_prev;
        po->list_prev = last;
        po->list_next = head;
        last->list_next = po;
        head->list_prev = po;
        if (first) cq->sleepers = po;
    }
    ++cq->sleeper_count;
}

void sleeper_leave(cqueue* cq, per_open* po) {
    if (po->list_next == po) {
        cq->sleepers = nullptr;
    } else {
        po->list_prev->list_next = po->list_next;
        po->list_next->list_prev = po->list_prev;
        if (cq->sleepers == po) cq->sleepers = po->list_next;
    }
    po->list_prev = po;
    po->list_next = po;
    --cq->sleeper_count;
}

// The queue stayed full: dumps and the full reset, which retires every pending event as failed.
uint32_t queue_hung(per_device* pdev, uint32_t per_open_index) {
    kx7350_debug_dump(pdev, per_open_index);
    kx7350_big_reset(pdev, per_open_index, 0);
    return KX7350_DR_ERR_HW_HANG;
}

// Sleeps on the client's wait event, with the board mutex released, until a waker grants the
// room or `wait_ms` runs out. Only event retirement wakes sleepers, and a sleeper's own blocks
// carry no event: once every pending event has retired, or when none was pending (a transfer's
// chunks carry no event until the last), the room the board frees by reading those blocks would
// wake no one. So the sleep is cut into slices; after a slice with nothing pending on the queue,
// the sleeper runs the wake-up itself, which still grants room in order of arrival.
uint32_t sleep_for_room(per_device* pdev, uint32_t per_open_index, per_open* po, cqueue* cq, uint32_t wait_ms) {
    uint32_t outcome = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
    for (uint32_t waited = 0;;) {
        const uint32_t most = cq->events_pending ? kSliceMs : kWatchSliceMs;
        const uint32_t slice = wait_ms - waited < most ? wait_ms - waited : most;
        MUTEX_EXIT(po, pdev->per_device_mutex);
        outcome = kx7350_dki_sync_var_block(pdev, per_open_index, &po->wait_event, static_cast<int32_t>(slice));
        MUTEX_ENTER(po, pdev->per_device_mutex);
        waited += slice;
        if (outcome == KX7350_DR_SYNC_WAIT_STATUS_OCCURRED || waited >= wait_ms) return outcome;
        if (cq->events_pending == 0 && cq->active) {
            kx7350_queue_not_full_wakeup(pdev, per_open_index, cq);
            // Woken by its own call: the signal it set is taken back, not left for a later wait.
            if (!po->queue_space_wait) {
                KeClearEvent(&po->wait_event);
                return KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
            }
        }
    }
}

// The kinds of reservation behind the entry points.
enum class reserving {
    client,   // a client sleeps at the drain and for its turn; the driver's own work polls when
              // nothing is pending
    now,      // room that is not there now fails the reservation at once
    drainer,  // the drainer's own blocks poll with the board let go
};

// One reservation on its way: what the steps below share. Their lines name the reservation.
struct reservation {
    per_device* pdev;
    uint32_t per_open_index;
    per_open* po;
    uint32_t queue;
    cqueue* cq;
    uint32_t w;        // qwords of the block, its Return included
    uint32_t wait_ms;  // the bound of a wait for room
    reserving kind;
    bool behind_sleepers;
    bool woken_before = false;
    uint32_t need = KX7350_CQUEUE_MAX_QWORDS;  // qwords wanted from cmd_write on
};

#define KX7350_RESERVE_LOG(r, level, format, ...)                                                      \
    do {                                                                                               \
        if (kx7350_log_enabled(kx7350_trace_shift, (level)))                                           \
            kx7350_log_emit(kx7350_log_site{(r)->pdev, (r)->per_open_index, kx7350_trace_shift, "reserve"}, \
                            (level), format __VA_OPT__(, ) __VA_ARGS__);                               \
    } while (0)

// Whether the block's room is there now. A block that does not fit in the rest of its page skips
// to the next page; when that page ends the area, the block goes to the area's start instead.
// The board is read only when the counts at hand are short.
bool room_is_there(reservation* r) {
    cqueue* cq = r->cq;
    const uint32_t left = page_left(cq->cmd_write);
    r->need = r->w;
    if (r->w > left && left != cq->free_tail) {
        KX7350_RESERVE_LOG(r, LOG_DETAIL, "Adding %d qwords to %d wanted, queue %d round up %Xh to next page.\n", left,
                           r->w, r->queue, kx7350_low32(cq->cmd_write));
        r->need = r->w + left;
    }
    if (!room_for(cq, r->need)) kx7350_cqueue_update(r->pdev, r->per_open_index, cq);
    return room_for(cq, r->need);
}

// A client sleeps for its turn: retirement of a pending event (or of the sleepers' events) wakes
// it; with nothing pending it watches the board itself between its slices, the board let go.
// Answers 0 to look at the room again, or the status that ends the reservation.
uint32_t sleep_for_turn(reservation* r) {
    per_device* pdev = r->pdev;
    cqueue* cq = r->cq;
    per_open* po = r->po;
    KX7350_RESERVE_LOG(r, LOG_INFO, "Command queue %d full, going to sleep wanting %d entries\n", r->queue, r->need);
    po->queue_space_wait = 1;
    po->wait_mode = r->need;
    sleeper_join(cq, po, r->woken_before);
    const uint32_t outcome = sleep_for_room(pdev, r->per_open_index, po, cq, r->wait_ms);
    sleeper_leave(cq, po);
    po->queue_space_wait = 0;
    if (outcome != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED) {
        KX7350_RESERVE_LOG(r, LOG_ERROR, "queue still full, resetting the hardware\n");
        return queue_hung(pdev, r->per_open_index);
    }
    // The waker counted room by the need recorded, a stale signal of the wait event may have ended
    // the sleep, and a reset wakes every sleeper: the room is tested again, on the restarted queue
    // after a reset.
    if (!cq->active) kx7350_cqueue_start(pdev, r->per_open_index, r->queue, cq);
    r->behind_sleepers = false;
    r->woken_before = true;
    return KX7350_DR_OK;
}

// The queue stayed full for the whole wait: its lines, then the hang.
uint32_t still_full(reservation* r) {
    cqueue* cq = r->cq;
    KX7350_RESERVE_LOG(r, LOG_ERROR,
                       "Command queue %d still full after busy wait (need %d have %d, %d) real queue %d\n", r->queue,
                       r->need, cq->free_head, cq->free_tail, cq->ring_free);
    return queue_hung(r->pdev, r->per_open_index);
}

// The driver's own work with nothing pending watches the board holding the board mutex. 0 once
// the room is there, else the hang's status.
uint32_t watch_board(reservation* r) {
    cqueue* cq = r->cq;
    KX7350_RESERVE_LOG(r, LOG_INFO, "Command Queue Full, busy waiting ....\n");
    for (uint32_t poll = 0; poll < r->wait_ms; ++poll) {
        KeStallExecutionProcessor(kPollMicroseconds);
        kx7350_cqueue_update(r->pdev, r->per_open_index, cq);
        if (room_for(cq, r->need)) return KX7350_DR_OK;
    }
    return still_full(r);
}

// The drainer's own blocks (hwctl/board_drain.h) wait for room in polls of a millisecond with the
// board let go, as its fence does; no other client queues anything meanwhile, so nothing can land
// between its blocks. The blocks it queued before are gone when the queue was reset meanwhile, and
// nothing more of its sequence may follow them: 4. 6 when the board left service. 0 once the room
// is there, else the hang's status after the queue's wait bound.
uint32_t poll_draining(reservation* r) {
    cqueue* cq = r->cq;
    const uint32_t generation = cq->reset_generation;
    KX7350_RESERVE_LOG(r, LOG_INFO, "Command Queue Full, busy waiting ....\n");
    for (uint32_t poll = 0; poll < r->wait_ms; ++poll) {
        kx7350_drain_poll(r->pdev, r->per_open_index);
        if (!kx7350_board_started(r->pdev)) return KX7350_DR_ERR_HW_DEAD;
        if (cq->reset_generation != generation) {
            KX7350_RESERVE_LOG(r, LOG_ERROR, "Command queue %d was reset while waiting for room.\n", r->queue);
            return KX7350_DR_ERR_HW_HANG;
        }
        kx7350_cqueue_update(r->pdev, r->per_open_index, cq);
        if (room_for(cq, r->need)) return KX7350_DR_OK;
    }
    return still_full(r);
}

// Until the room is there: the drain, then the room, then the wait its kind of caller may make.
// 0 with the room there, or the status that ends the reservation.
uint32_t wait_for_room(reservation* r) {
    for (;;) {
        // A client queues nothing while a compaction or resize drains the board, also when it came
        // before the drain and slept for room: a render that lands between the drainer's copies
        // and its fence block may wait for a load that stands behind the fence's words.
        // The driver's reservations that take room only when it is there (a reset's own words,
        // the peer handshakes) hold the board throughout and never sleep here.
        if (r->kind == reserving::client && r->po && kx7350_drain_active(r->pdev)) {
            const int drained = kx7350_drain_wait(r->pdev, r->per_open_index);
            if (drained != KX7350_DR_OK) return static_cast<uint32_t>(drained);
            if (!r->cq->active) kx7350_cqueue_start(r->pdev, r->per_open_index, r->queue, r->cq);
        }
        if (!r->behind_sleepers && room_is_there(r)) return KX7350_DR_OK;
        if (r->kind == reserving::now) return KX7350_DR_ERR_FAILED;
        if (r->kind == reserving::drainer) return poll_draining(r);
        if (r->po) {
            if (const uint32_t status = sleep_for_turn(r); status != KX7350_DR_OK) return status;
            continue;
        }
        if (r->cq->events_pending || r->cq->sleeper_count) {
            // The driver's own work cannot sleep here: it answers 5 and waits its own way. A queue
            // full of pending work is normal, so only a client's open that has no record is an error.
            if (r->per_open_index == KX7350_PRIVATE_OPEN)
                KX7350_RESERVE_LOG(r, LOG_INFO, "per_open is NULL or private\n");
            else
                KX7350_RESERVE_LOG(r, LOG_ERROR, "per_open is NULL or private\n");
            return KX7350_DR_ERR_FAILED;
        }
        return watch_board(r);
    }
}

// Placement: skip to the next page when the block does not fit in this one, or wrap to the area's
// start when it does not fit behind cmd_write and the board is behind the writer.
uint64_t* place_block(reservation* r) {
    cqueue* cq = r->cq;
    uint32_t pad = r->w > page_left(cq->cmd_write) ? page_left(cq->cmd_write) : 0;
    if (r->w + pad > tail_room(cq)) {
        if (cq->cmd_write > cq->cmd_read) {
            KX7350_RESERVE_LOG(r, LOG_DETAIL, "wrapping queue %d all the way back to the beginning.\n", r->queue);
            cq->cmd_write = cq->cmd_kva;
            pad = 0;
        }
        // The qwords behind the old position are given up until a refresh counts them again.
        cq->free_tail = 0;
    }
    if (pad) {
        KX7350_RESERVE_LOG(r, LOG_DETAIL, "queue %d returning pointer %X plus %d.\n", r->queue,
                           kx7350_low32(cq->cmd_write), pad);
        cq->cmd_write += pad;
        if (cq->free_tail)
            cq->free_tail -= pad;
        else
            cq->free_head -= pad;
    }
    return cq->cmd_write;
}

// The reservation behind the entry points.
uint64_t* reserve(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count, uint32_t* status_out,
                  reserving kind) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    cqueue* cq = &pdev->cqueue[queue];
    if (!cq->active) kx7350_cqueue_start(pdev, per_open_index, queue, cq);
    const uint32_t configured = kx7350_host()->timeout[queue];
    // The drainer's polls too count a queue hung only once its own time-out has passed with no room.
    uint32_t wait_ms = configured ? configured : kDefaultWaitMs;
    const bool drainer = kind == reserving::drainer;
    if (drainer && wait_ms == kUnlimitedMs) wait_ms = kDrainerUnlimitedWaitMs;
    // A newcomer never takes room ahead of the clients already waiting, unless it drains the
    // board: the sleepers wait for the drain's end before they take any room.
    reservation r{pdev, per_open_index, po, queue, cq, count + 1, wait_ms, kind, !drainer && cq->sleeper_count != 0};

    uint32_t status = KX7350_DR_OK;
    if (count >= KX7350_CQUEUE_MAX_QWORDS) {
        KX7350_LOG(LOG_ERROR, "request %d is greater than a physical page\n", count);
        status = KX7350_DR_ERR_NO_ROOM;
    } else {
        status = wait_for_room(&r);
    }
    if (status_out) *status_out = status;
    uint64_t* block = status == KX7350_DR_OK ? place_block(&r) : nullptr;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return block;
}

}  // namespace

uint64_t* kx7350_cqueue_free_space(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count,
                                   uint32_t* status) {
    return reserve(pdev, per_open_index, queue, count, status, reserving::client);
}

uint64_t* kx7350_cqueue_free_space_draining(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count,
                                            uint32_t* status) {
    return reserve(pdev, per_open_index, queue, count, status, reserving::drainer);
}

uint64_t* kx7350_cqueue_free_space_now(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint32_t count,
                                       uint32_t* status) {
    return reserve(pdev, per_open_index, queue, count, status, reserving::now);
}

int kx7350_cqueue_write(per_device* pdev, uint32_t per_open_index, uint32_t queue, uint64_t* address, uint32_t n,
                        event_slot* slot) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_REQUIRE(po, pdev->per_device_mutex);
    cqueue* cq = &pdev->cqueue[queue];

    const uint64_t size = uint64_t{n} + (slot ? 2 : 1);
    if (size > page_left(address)) {
        KX7350_LOG(LOG_ERROR, "request %d is not aligned in sub Command queue\n", n);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_ROOM;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    const uintptr_t area = reinterpret_cast<uintptr_t>(cq->cmd_kva);
    const uintptr_t area_end = area + 8ull * cq->cmd_size;
    if (start < area || start + 8 * size > area_end) {
        KX7350_LOG(LOG_ERROR, "cmd ptr 0x%X, size 0x%X, is outside of 0x%X - 0x%X.\n", kx7350_low32(address),
                   static_cast<uint32_t>(size), static_cast<uint32_t>(area), static_cast<uint32_t>(area_end));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    const auto qwords = static_cast<uint32_t>(size);
    const uint64_t bus = cq->cmd_bus_address + (start - area);

    cq->cmd_write += qwords;
    if (qwords <= cq->free_tail)
        cq->free_tail -= qwords;
    else
        cq->free_head -= qwords;
    if (cq->cmd_write == cq->cmd_kva + cq->cmd_size) {
        KX7350_LOG(LOG_INFO, "queue %d wrapping at the end %X exactly.\n", queue, kx7350_low32(cq->cmd_write));
        cq->free_tail = 0;
        cq->cmd_write = cq->cmd_kva;
    }
    KX7350_LOG(LOG_DETAIL, "queue %d given commands %Xh size %d, setting physical %X %Xh.\n", queue,
               kx7350_low32(address), qwords, static_cast<uint32_t>(bus >> 32), static_cast<uint32_t>(bus));

    cq->ring_kva[cq->producer] = KX7350_CMD_CALL_WORD;
    cq->ring_kva[(cq->producer + 1) & cq->ring_mask] = bus;
    cq->ring_free -= 2;
    cq->producer = (cq->producer + 2) & cq->ring_mask;
    if (cq->producer == 0) cq->wrapped = 1;

    if (slot) {
        address[n] = kx7350_command_event_increment(queue);
        ++cq->scratch_level;
        slot->in_use = 1;
        slot->client = static_cast<uint8_t>(per_open_index);
        slot->failed = 0;
        slot->scratch_level = cq->scratch_level;
        slot->ring_end = cq->producer;
        slot->incr_address = bus + 8ull * n;
        slot->timeout_count = 0;
        ++cq->events_pending;
    }
    address[qwords - 1] = KX7350_CMD_RETURN_WORD;

    // The board sees the call pair only now, with the ring and the block complete.
    kx7350_register_write32(pdev, DmaInProducer + cq->register_offset, cq->producer);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_queue_not_full_wakeup(per_device* pdev, uint32_t per_open_index, cqueue* cq) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    kx7350_cqueue_update(pdev, per_open_index, cq);
    // After a reset the queue restarts empty at the next reservation: every sleeper reserves
    // afresh. Otherwise each woken client's need is counted off working copies of the room.
    const bool reset = !cq->active;
    uint32_t slots = cq->ring_free;
    uint32_t head = head_room(cq);
    uint32_t tail = tail_room(cq);
    per_open* const first = cq->sleepers;
    for (per_open* po = first; po;) {
        // A client woken earlier stays on the list, its flag cleared, until it runs.
        if (po->queue_space_wait) {
            const uint32_t need = po->wait_mode;
            if (!reset) {
                // No later client goes ahead of one whose room is not there.
                if (slots < 2 || (need > head && need > tail)) break;
                if (need <= tail)
                    tail -= need;
                else
                    head -= need;
                slots -= 2;
            }
            po->queue_space_wait = 0;
            KX7350_LOG(LOG_INFO, "Waking up client %d on Queue not full.\n", po->per_open_index);
            KeSetEvent(&po->wait_event, kWakeBoost, FALSE);
        }
        po = po->list_next;
        if (po == first) break;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
