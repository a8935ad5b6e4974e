// The sync request, its wait, and the wake-up that retirement calls.
#include "hwctl/sync.h"

#include "core/board_hold.h"
#include "core/copy.h"
#include "core/dki_wait.h"
#include "core/low32.h"
#include "core/records.h"
#include "debug/debug_dump.h"
#include "hwctl/big_reset.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_SYNC);

namespace {

constexpr int32_t kWakeBoost = 2;
constexpr uint32_t kOtherSleepersPauseUs = 100000;  // 100 ms, the board mutex released
constexpr int64_t kPauseMs = 100;

// The queue position registers whose movement tells that a board still works.
constexpr uint32_t kProgressRegisters[6] = {DmaInConsumer,  DmaInSubConsumer,  RenderConsumer,
                                            RenderSubConsumer, DmaOutConsumer, DmaOutSubConsumer};


uint32_t board_of(uint32_t id) { return kx7350_event_id_board(id); }
uint32_t class_of(uint32_t id) { return id >> KX7350_EVENT_ID_TAG_SHIFT; }


event_slot* slot_of(per_device* board, uint32_t id) {
    return &board->event_table[class_of(id)].slot[kx7350_event_id_slot(id)];
}

// The sleeper list: circular, doubly linked through list_prev/list_next, changed only under
// per_host_mutex. An open on no list points at itself.
void join_sleeper_list(per_open* po) {
    per_host* host = kx7350_host();
    per_open* head = host->sync_sleeper_list;
    if (!head) {
        po->list_prev = po->list_next = po;
        host->sync_sleeper_list = po;
        return;
    }
    if (head == po) return;
    po->list_prev = head->list_prev;
    po->list_next = head;
    head->list_prev->list_next = po;
    head->list_prev = po;
}

void leave_sleeper_list(per_open* po) {
    per_host* host = kx7350_host();
    if (host->sync_sleeper_list == po) host->sync_sleeper_list = po->list_next == po ? nullptr : po->list_next;
    po->list_prev->list_next = po->list_next;
    po->list_next->list_prev = po->list_prev;
    po->list_prev = po->list_next = po;
}

bool is_listed(const per_open* po) {
    const per_open* head = kx7350_host()->sync_sleeper_list;
    return head && (head == po || (po->list_next && po->list_next != po));
}

// Holds at most one board mutex at a time: moving to another board releases the one held.
struct board_lock {
    per_open* po;
    uint32_t per_open_index;
    per_device* held = nullptr;

    void hold(per_device* pdev) {
        if (held == pdev) return;
        release();
        MUTEX_ENTER(po, pdev->per_device_mutex);
        held = pdev;
    }
    void release() {
        per_device* pdev = held;
        if (!pdev) return;
        MUTEX_EXIT(po, pdev->per_device_mutex);
        held = nullptr;
    }
};

// The other boards a request reaches through identifiers: no handle of the caller keeps their
// Plug and Play stop or removal back, so each is held from the scan that first reaches it to the
// request's end, and their stop waits for that. Taken and let go with no board mutex held.
struct board_holds {
    per_open* po;
    per_device* board[KX7350_MAX_BOARDS] = {};

    // The board `index`, held (from now to let_go) when it is in service; nullptr otherwise,
    // with *present telling whether the slot holds a board at all.
    per_device* take(uint32_t index, bool* present) {
        if (per_device* held = board[index]) {
            *present = true;
            return held;
        }
        board[index] = kx7350_board_hold(index, po, present);
        return board[index];
    }
    // Whether a held board has left service since: its pending events will never finish.
    bool left_service() const {
        for (const per_device* held : board)
            if (held && !kx7350_board_started(held)) return true;
        return false;
    }
    // The board of `id` as this request reached it: its own board, a board it holds, or nullptr.
    per_device* reached(per_device* own, uint32_t id) const {
        return board_of(id) == own->per_device_index ? own : board[board_of(id)];
    }
    void let_go() {
        for (per_device*& held : board) {
            if (held) kx7350_board_let_go(held, po);
            held = nullptr;
        }
    }
};

void read_progress(per_device* board, uint32_t* values) {
    for (uint32_t i = 0; i < 6; ++i) values[i] = kx7350_register_read32(board, kProgressRegisters[i]);
}

}  // namespace

void kx7350_sleeper_list_join(per_open* po) {
    if (!is_listed(po)) join_sleeper_list(po);
}

void kx7350_sleeper_list_leave(per_open* po) {
    if (is_listed(po)) leave_sleeper_list(po);
}

int kx7350_ioctl_sync(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_dr_sync record;
    const int copied = kx7350_copyin(user, &record, sizeof record);
    if (copied != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_dr_sync failed, arg = 0X%X\n", kx7350_low32(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return copied;
    }
    record.status = kx7350_sync(pdev, per_open_index, &record);
    const int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

uint32_t kx7350_sync(per_device* pdev, uint32_t per_open_index, Kx7350_dr_sync* record) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    per_host* host = kx7350_host();
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    if (!po) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    uint32_t status = KX7350_DR_OK;

    // ---- Start ----
    KX7350_LOG(LOG_DETAIL, "given %d event(s), TimeOut %d\n", record->count, record->timeout);
    if (record->count > static_cast<int32_t>(KX7350_DR_SYNC_MAX_EVENTS)) {
        // The record and the entry list hold eight entries; nothing beyond may be read.
        KX7350_LOG(LOG_DETAIL, "Returning error (%d) from Sync().\n", KX7350_DR_ERR_BAD_ARG);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_BAD_ARG;
    }
    const uint32_t listed = record->count < 1 ? 0 : static_cast<uint32_t>(record->count);
    for (uint32_t i = 0; i < listed; ++i)
        KX7350_LOG(LOG_DETAIL, "        event[%d]: 0x%08x\n", i, record->events[i].event_id);
    record->occurred_count = 0;
    po->wait_mode = record->mode;

    board_lock lock{po, per_open_index};
    board_holds holds{po};
    per_device* current = pdev;
    uint32_t registered = 0;
    int32_t longest_cap = 0;  // M: the largest positive class cap among the examined identifiers
    bool capped = false;
    bool early_exit = false;

    // ---- Scan ----
    for (uint32_t i = 0; i < listed; ++i) {
        const uint32_t id = record->events[i].event_id;
        record->events[i].occurred = 0;
        if (board_of(id) != current->per_device_index) {
            if (lock.held) {
                // Registrations on the board about to be let go must be reachable by retirement.
                MUTEX_ENTER(po, host->per_host_mutex);
                po->event_count = static_cast<uint8_t>(registered);
                if (registered && !is_listed(po)) join_sleeper_list(po);
                MUTEX_EXIT(po, host->per_host_mutex);
                lock.release();
            }
            KX7350_LOG(LOG_DETAIL, "switching devices, event ID %08Xh is for board %d.\n", id, board_of(id));
            bool present = true;
            per_device* next = board_of(id) == pdev->per_device_index ? pdev : holds.take(board_of(id), &present);
            if (!present) {
                KX7350_LOG(LOG_ERROR, "event ID %08Xh is for board not present.\n", id);
                status = KX7350_DR_ERR_BAD_ARG;
                early_exit = true;
                break;
            }
            // Looked at under that board's mutex, which its stop takes to clear the flag before
            // it releases anything: the board stays in service for as long as it is held.
            if (next) lock.hold(next);
            if (!next || !kx7350_board_started(next)) {
                lock.release();
                KX7350_LOG(LOG_ERROR, "event ID %08Xh is for a board that is not started.\n", id);
                status = KX7350_DR_ERR_BAD_ID;
                early_exit = true;
                break;
            }
            current = next;
        }
        lock.hold(current);
        if (current->hardware_dead) {
            status = KX7350_DR_ERR_HW_DEAD;
            continue;
        }
        if ((id & KX7350_EVENT_ID_TAG_MASK) == KX7350_EVENT_ID_INVALID_TAG) {
            KX7350_LOG(LOG_DETAIL, "got garbage event ID %08X.\n", id);
            status = KX7350_DR_ERR_BAD_ARG;
            early_exit = true;
            break;
        }
        const auto cap = static_cast<int32_t>(host->timeout[class_of(id)]);
        if (cap > longest_cap) longest_cap = cap;
        event_slot* slot = slot_of(current, id);
        if (slot->in_use && slot->event_id == id) {
            kx7350_event_waiter_add(slot);
            // Written before event_count covers it, which happens under per_host_mutex.
            po->event_list[registered].event_id = id;
            po->event_list[registered].occurred = KX7350_SYNC_ENTRY_PENDING;
            registered += 1;
            if (cap > 0) capped = true;
        } else {
            KX7350_LOG(LOG_DETAIL, "Stale event ID %08X, in_use %d, saved ID %08X\n", id, slot->in_use,
                       slot->event_id);
            record->events[i].occurred = 1;
            record->occurred_count += 1;
            if (slot->event_id == id && slot->failed) status = KX7350_DR_ERR_HW_HANG;
        }
    }

    if (early_exit) {
        MUTEX_ENTER(po, host->per_host_mutex);
        if (is_listed(po)) leave_sleeper_list(po);
        po->event_count = 0;
        MUTEX_EXIT(po, host->per_host_mutex);
        // Registrations are taken back; nothing is charged and nothing reported.
        for (uint32_t e = registered; e-- > 0;) {
            const uint32_t id = po->event_list[e].event_id;
            per_device* board = holds.reached(pdev, id);
            if (!board) continue;
            lock.hold(board);
            event_slot* slot = slot_of(board, id);
            if (slot->event_id == id) kx7350_event_waiter_remove(slot);
        }
        lock.release();
        holds.let_go();
        KX7350_LOG(LOG_DETAIL, "Returning error (%d) from Sync().\n", status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }

    // ---- Decide ----
    per_device* home = lock.held ? lock.held : pdev;
    int32_t sleep_ms = record->timeout;
    bool changed = false;
    bool slept = false;
    bool board_left = false;
    if (registered == 0 || (record->occurred_count != 0 && record->mode == KX7350_DR_SYNC_MODE_ANY)) {
        record->wait_status = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
    } else if (record->timeout == 0) {
        record->wait_status = KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT;
    } else {
        // ---- Sleep ----
        slept = true;
        if (capped && (sleep_ms == -1 || sleep_ms > longest_cap)) {
            KX7350_LOG(LOG_DETAIL, "Request to go to sleep for %d msec is being changed.\n", sleep_ms);
            sleep_ms = longest_cap;
            changed = true;
        }
        KX7350_LOG(LOG_DETAIL, "Going to sleep for %d msec on %d event(s) [%08X].\n", sleep_ms, registered,
                   po->event_list[0].event_id);
        MUTEX_ENTER(po, host->per_host_mutex);
        po->event_count = static_cast<uint8_t>(registered);
        if (!is_listed(po)) join_sleeper_list(po);
        MUTEX_EXIT(po, host->per_host_mutex);
        home->sync_sleepers += 1;
        const uint64_t t0 = ReadTimeStampCounter();
        for (;;) {
            uint32_t before[6];
            uint32_t after[6];
            // Looked at on the sleeper list, which a stop wakes once the board is out of service.
            if (holds.left_service()) {
                KX7350_LOG(LOG_DETAIL, "a board of the listed events left service, ending the wait.\n");
                record->wait_status = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
                board_left = true;
                lock.release();
                break;
            }
            read_progress(home, before);
            lock.release();
            const uint32_t r = KX7350_DKI_SYNC_VAR_BLOCK(home, per_open_index, &po->wait_event, sleep_ms);
            record->wait_status = r;
            if (r == KX7350_DR_SYNC_WAIT_STATUS_OCCURRED) {
                KX7350_LOG(LOG_DETAIL, "KX7350_DKI_SYNC_VAR_BLOCK returned KX7350_DR_SYNC_WAIT_STATUS_OCCURRED.\n");
                lock.hold(home);
                uint32_t marked = 0;
                MUTEX_ENTER(po, host->per_host_mutex);
                for (uint32_t e = 0; e < registered; ++e)
                    if (po->event_list[e].occurred != KX7350_SYNC_ENTRY_PENDING) marked += 1;
                MUTEX_EXIT(po, host->per_host_mutex);
                if ((marked && record->mode == KX7350_DR_SYNC_MODE_ANY) || marked == registered) {
                    lock.release();
                    break;
                }
                // A signal left over, or the client-wakeup diagnostic: sleep the full time again.
                KX7350_LOG(LOG_DETAIL,
                           "KX7350_DKI_SYNC_VAR_BLOCK woke up but wake up criteria was not met. Trying again.\n");
                continue;
            }
            KX7350_LOG(LOG_DETAIL, "KX7350_DKI_SYNC_VAR_BLOCK returned KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT.\n");
            read_progress(home, after);
            bool progressed = false;
            for (uint32_t k = 0; k < 6; ++k) progressed |= before[k] != after[k];
            if (changed && progressed) {
                lock.hold(home);
                KX7350_LOG(LOG_DETAIL,
                           "KX7350_DKI_SYNC_VAR_BLOCK timed out but queues are progressing. Retrying wait %d.\n", 0);
                continue;
            }
            break;
        }
        MUTEX_ENTER(po, host->per_host_mutex);
        for (uint32_t e = 0; e < registered; ++e)
            KX7350_LOG(LOG_DETAIL, "per_open->event_list[%d]: 0x%08x occurred: %d\n", e, po->event_list[e].event_id,
                       po->event_list[e].occurred);
        MUTEX_EXIT(po, host->per_host_mutex);
        const uint64_t waited = kx7350_cycles_between(t0, ReadTimeStampCounter());
        // Statistics: every listed entry of a present board, finished ones included.
        for (uint32_t i = 0; i < listed; ++i) {
            const uint32_t id = record->events[i].event_id;
            per_device* board = holds.reached(pdev, id);
            if (!board || class_of(id) >= KX7350_EVENT_CLASSES) continue;
            lock.hold(board);
            board->timers.sync_count[class_of(id)] += 1;
            board->timers.sync_wait[class_of(id)] += waited;
        }
        lock.release();
    }

    // ---- Leave and report ----
    MUTEX_ENTER(po, host->per_host_mutex);
    po->event_count = 0;
    if (is_listed(po)) leave_sleeper_list(po);
    MUTEX_EXIT(po, host->per_host_mutex);

    bool hang = false;
    per_device* hung_board = nullptr;     // the board of the event whose waiting reached its cap
    per_device* pending_board = nullptr;  // the board of an event still pending, home preferred
    uint32_t i = listed;
    for (uint32_t e = registered; e-- > 0;) {
        const uint32_t id = po->event_list[e].event_id;
        const uint32_t mark = po->event_list[e].occurred;
        while (i > 0 && record->events[i - 1].event_id != id) --i;
        if (i == 0) break;
        const uint32_t entry = --i;
        per_device* board = holds.reached(pdev, id);
        if (board) {
            lock.hold(board);
            event_slot* slot = slot_of(board, id);
            if (slot->event_id == id) {
                kx7350_event_waiter_remove(slot);
                const auto cap = static_cast<int32_t>(host->timeout[class_of(id)]);
                if (record->wait_status == KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT && cap > 0 &&
                    mark == KX7350_SYNC_ENTRY_PENDING) {
                    bool found = false;
                    if (sleep_ms < cap) {
                        // A sleep that was no sleep (0, or an already expired negative time)
                        // still costs one unit.
                        const uint64_t product = sleep_ms > 0 ? uint64_t(sleep_ms) * KX7350_SYNC_COUNT_PER_MS : 0;
                        const uint32_t charge = product == 0 ? 1 : product > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                                         : uint32_t(product);
                        const uint64_t total = uint64_t{slot->timeout_count} + charge;
                        slot->timeout_count = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
                        KX7350_LOG(LOG_DETAIL, "adding %d to count for event %08X, now %d msec\n", charge,
                                   slot->event_id, slot->timeout_count / KX7350_SYNC_COUNT_PER_MS);
                        if (slot->timeout_count >= uint64_t(uint32_t(cap)) * KX7350_SYNC_COUNT_PER_MS) {
                            found = true;
                            KX7350_LOG(LOG_INFO, "event %08X plus %d reached %d count\n", slot->event_id, charge,
                                       slot->timeout_count);
                        }
                    } else {
                        found = true;
                        KX7350_LOG(LOG_INFO, "event %08X timed out on it's own\n", slot->event_id);
                    }
                    if (found) {
                        hang = true;
                        if (!hung_board) hung_board = board;
                    }
                }
            }
            if (mark == KX7350_SYNC_ENTRY_PENDING && (!pending_board || board == home)) pending_board = board;
        }
        const uint32_t occurred = mark == KX7350_SYNC_ENTRY_FAILED ? 1 : mark;
        if (mark == KX7350_SYNC_ENTRY_FAILED) status = KX7350_DR_ERR_HW_HANG;
        record->events[entry].occurred = occurred;
        if (occurred) record->occurred_count += 1;
    }
    lock.release();

    // ---- Reset decision ----
    if (slept) {
        lock.hold(home);
        if (record->wait_status == KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT && (hang || changed)) {
            status = KX7350_DR_ERR_HW_HANG;
            // The board reset is the board whose event hung; this request counts as a sleeper
            // of its home board only.
            per_device* target = hung_board ? hung_board : pending_board ? pending_board : home;
            home->sync_sleepers -= 1;
            if (target != home) lock.hold(target);
            if (!kx7350_board_started(target)) {
                // Stopped while this request slept: its stop has reset it and released it.
            } else if (target->sync_sleepers == 0) {
                KX7350_LOG(LOG_ERROR, "Resetting the hardware.\n");
                // A per-open index names a slot of the caller's own board: another board is
                // reset as the driver's own work, so that its retirements touch no record of
                // that board's open with the same index.
                const uint32_t reset_index = target == pdev ? per_open_index : KX7350_PRIVATE_OPEN;
                kx7350_debug_dump(target, reset_index);
                kx7350_big_reset(target, reset_index, 0);
            } else {
                // The last of the board's sleepers to find the hang resets it.
                const uint32_t others = target->sync_sleepers;
                const int64_t bound = int64_t{sleep_ms} * 3 / 100;
                int64_t pauses = 0;
                while (pauses < bound) {
                    lock.release();
                    KeStallExecutionProcessor(kOtherSleepersPauseUs);
                    lock.hold(target);
                    pauses += 1;
                    if (target->sync_sleepers == 0) break;
                }
                if (pauses >= bound)
                    KX7350_LOG(LOG_ERROR, "Waited %dms for other %d thread(s) to complete. Timing out.\n",
                               static_cast<int>(pauses * kPauseMs), others);
                else
                    KX7350_LOG(LOG_INFO, "Waited %dms for other %d thread(s) to complete.\n",
                               static_cast<int>(pauses * kPauseMs), others);
            }
        } else {
            home->sync_sleepers -= 1;
        }
        lock.release();
    }
    holds.let_go();
    // A wait cut short by a board leaving service, with nothing failed, is refused as a request
    // naming a board that is not started.
    if (board_left && status == KX7350_DR_OK) status = KX7350_DR_ERR_BAD_ID;

    if (status != KX7350_DR_OK) KX7350_LOG(LOG_DETAIL, "Returning error (%d) from Sync().\n", status);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

void kx7350_sync_board_leaving(per_device* pdev) {
    per_host* host = kx7350_host();
    MUTEX_ENTER(nullptr, host->per_host_mutex);
    for (const event_table& table : pdev->event_table)
        for (const event_slot& slot : table.slot)
            if (slot.in_use && slot.synched) kx7350_check_sync_wakeup(pdev, KX7350_PRIVATE_OPEN, slot.event_id, 1);
    // A request whose wait is not over by that may still hold the board, as may one that named a
    // finished event of it: every sleeper looks again, and one that holds the board ends its wait.
    if (per_open* const head = host->sync_sleeper_list) {
        per_open* po = head;
        do {
            KeSetEvent(&po->wait_event, kWakeBoost, FALSE);
            po = po->list_next;
        } while (po != head);
    }
    MUTEX_EXIT(nullptr, host->per_host_mutex);
}

void kx7350_check_sync_wakeup(per_device* pdev, uint32_t per_open_index, uint32_t event_id, uint32_t failed) {
    KX7350_TRACE_MODULE(KX7350_MODULE_ISR);
    (void)pdev;
    (void)per_open_index;
    per_open* const head = kx7350_host()->sync_sleeper_list;
    per_open* po = head;
    while (po) {
        bool wake = false;
        if (po->event_count) {
            bool matched = false;
            bool pending = false;
            for (uint32_t e = 0; e < po->event_count; ++e) {
                event_list_entry& entry = po->event_list[e];
                if (entry.event_id == event_id) {
                    if (entry.occurred == KX7350_SYNC_ENTRY_PENDING)
                        entry.occurred = failed ? KX7350_SYNC_ENTRY_FAILED : KX7350_SYNC_ENTRY_OCCURRED;
                    matched = true;
                    if (po->wait_mode == KX7350_DR_SYNC_MODE_ANY) break;
                } else if (entry.occurred == KX7350_SYNC_ENTRY_PENDING) {
                    pending = true;
                }
            }
            wake = matched && (po->wait_mode == KX7350_DR_SYNC_MODE_ANY || !pending);
        }
        if (wake) {
            // Cleared so that later retirements neither mark nor wake the open again before it runs.
            po->event_count = 0;
            KX7350_LOG(LOG_INFO, "Waking up client %d for sync().\n", po->per_open_index);
            KeSetEvent(&po->wait_event, kWakeBoost, FALSE);
        }
        po = po->list_next;
        if (po == head) break;
    }
}
