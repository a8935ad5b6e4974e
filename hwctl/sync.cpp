// The sync request, its wait, and the wake-up that retirement calls.
#include "hwctl/sync.h"

#include "core/board_hold.h"
#include "core/copy.h"
#include "core/dki_wait.h"
#include "core/low32.h"
#include "core/records.h"
#include "debug/debug_dump.h"
#include "hwctl/big_reset.h"
#include "hwctl/bus_pulse.h"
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
// The class cap of an identifier: a value that is not positive means no cap.
int32_t class_cap(uint32_t id) { return static_cast<int32_t>(kx7350_host()->timeout[class_of(id)]); }


event_slot* slot_of(per_device* board, uint32_t id) {
    return &board->event_table[class_of(id)].slot[kx7350_event_id_slot(id)];
}

// Whether the slot still holds event `id`, not yet retired.
bool event_live(const event_slot* slot, uint32_t id) { return slot->in_use && slot->event_id == id; }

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
            if (held) {
                MUTEX_FORBID(po, held->per_device_mutex);
                kx7350_board_let_go(held, po);
            }
            held = nullptr;
        }
    }
};

void read_progress(per_device* board, uint32_t* values) {
    for (uint32_t i = 0; i < 6; ++i) values[i] = kx7350_register_read32(board, kProgressRegisters[i]);
}

// What a sleeper sees of its home board, before a sleep and after it.
struct board_look {
    uint32_t positions[6];  // the queue position registers
    bool gone;              // HwStatus reads all ones
    uint32_t resets;        // kx7350_board_resets: resets of the board and pulses that reached it
    bool reset_owed;        // a pulse left the board owed its full reset, which fails its events
};

// Reads `board` between two looks at the pulses ended that agree: no pulse of a bridge's bus had
// its window away meanwhile, so all ones here means the board itself is gone. Such a pulse
// counts the boards it reaches before it ends, so the resets are counted after the reads.
void look_at_board(per_device* board, board_look* look) {
    uint32_t ended = kx7350_bus_pulses_ended();
    for (;;) {
        look->gone = kx7350_register_read32(board, HwStatus) == KX7350_HWSTATUS_DEAD;
        read_progress(board, look->positions);
        const uint32_t again = kx7350_bus_pulses_ended();
        if (again == ended) break;
        ended = again;
    }
    look->resets = kx7350_board_resets(board);
    look->reset_owed = kx7350_pulsed_reset_owed(board);
}

// ---- The wait record ----

// What the report found of a registration: its event had ended (or its board was not reached), it
// was still pending, or it was pending and its waiting had reached its class cap.
enum class report_outcome : uint8_t { ended, pending, hung };

// One sync request's wait, shared by its steps: what it was asked, what it holds, and what it
// has found so far.
struct sync_wait {
    per_device* pdev;                     // the caller's board, named in the request's trace lines
    uint32_t per_open_index;              // the caller's open, likewise
    per_open* po;
    Kx7350_dr_sync* record;               // the request, in driver memory
    uint32_t listed;                      // entries of the record looked at (none when count < 1)
    board_lock lock;                      // the one board mutex the request holds at a time
    board_holds holds;                    // the other boards it reaches, held until it ends
    per_device* home;                     // the board the scan is on; once it ends, the home board
    uint32_t registered = 0;              // entries of po->event_list registered
    uint32_t source[KX7350_DR_SYNC_MAX_EVENTS] = {};  // the listed entry of each registration
    per_device* board[KX7350_DR_SYNC_MAX_EVENTS] = {};  // the board of each, as the report reached it
    report_outcome outcome[KX7350_DR_SYNC_MAX_EVENTS] = {};  // what the report found of each
    int32_t longest_cap = 0;              // M: the largest positive class cap among the examined identifiers
    bool capped = false;                  // a registered event's class has a positive cap
    int32_t sleep_ms;                     // S: the client's timeout, or M once the sleep is changed
    bool changed = false;                 // the sleep was cut to M
    bool board_left = false;              // the sleep ended because a held board left service
    bool any_hung = false;                // the waiting of a registered event reached its cap
    uint32_t status = KX7350_DR_OK;       // the answer: each condition met replaces the one before
};

// The request's lines, its per_host_mutex lines included, name kx7350_sync, the caller's board
// and open, in whichever of its steps they are written.
#define KX7350_WAIT_SITE(w) (kx7350_log_site{(w)->pdev, (w)->per_open_index, kx7350_trace_shift, "kx7350_sync"})
#define KX7350_WAIT_LOG(w, level, format, ...)                                                 \
    do {                                                                                      \
        if (kx7350_log_enabled(kx7350_trace_shift, (level)))                                  \
            kx7350_log_emit(KX7350_WAIT_SITE(w), (level), format __VA_OPT__(, ) __VA_ARGS__);  \
    } while (0)

// The check that the request holds `board`'s mutex, written like the request's lines.
#define KX7350_WAIT_REQUIRE(w, board) \
    kx7350_mutex_require(KX7350_WAIT_SITE(w), KX7350_LOCK_SITE, (w)->po, &(board)->per_device_mutex)

// per_host_mutex, taken while a board mutex or none is held, so always after the board's.
void host_mutex_enter(const sync_wait* w) {
    kx7350_mutex_enter(KX7350_WAIT_SITE(w), KX7350_LOCK_SITE, w->po, &kx7350_host()->per_host_mutex);
}
void host_mutex_exit(const sync_wait* w) {
    kx7350_mutex_exit(KX7350_WAIT_SITE(w), KX7350_LOCK_SITE, w->po, &kx7350_host()->per_host_mutex);
}

// Makes the registrations so far reachable by retirement: event_count covers them and the open
// is on the sleeper list.
void publish_registrations(sync_wait* w) {
    host_mutex_enter(w);
    w->po->event_count = static_cast<uint8_t>(w->registered);
    if (w->registered) kx7350_sleeper_list_join(w->po);
    host_mutex_exit(w);
}

// ---- Scan ----

// Moves the scan to the board of `id`, held from now to the request's end when it is not the
// caller's. Answers 0, or the status of the early exit: 28 for a board not present, 7 for one
// not in service.
uint32_t switch_board(sync_wait* w, uint32_t id) {
    if (w->lock.held) {
        // Registrations on the board about to be let go must be reachable by retirement.
        publish_registrations(w);
        w->lock.release();
    }
    KX7350_WAIT_LOG(w, LOG_DETAIL, "switching devices, event ID %08Xh is for board %d.\n", id, board_of(id));
    bool present = true;
    per_device* next = board_of(id) == w->pdev->per_device_index ? w->pdev : w->holds.take(board_of(id), &present);
    if (!present) {
        KX7350_WAIT_LOG(w, LOG_ERROR, "event ID %08Xh is for board not present.\n", id);
        return KX7350_DR_ERR_BAD_ARG;
    }
    // Looked at under that board's mutex, which its stop takes to clear the flag before it
    // releases anything: the board stays in service for as long as it is held.
    if (next) w->lock.hold(next);
    if (!next || !kx7350_board_started(next)) {
        w->lock.release();
        KX7350_WAIT_LOG(w, LOG_ERROR, "event ID %08Xh is for a board that is not started.\n", id);
        return KX7350_DR_ERR_BAD_ID;
    }
    w->home = next;
    return KX7350_DR_OK;
}

// Reports listed entry i finished: its event `id` is no longer live in `slot`. A failure makes
// the answer 4, unless the slot has since been reused and no longer tells.
void report_ended(sync_wait* w, uint32_t i, const event_slot* slot, uint32_t id) {
    w->record->events[i].occurred = 1;
    w->record->occurred_count += 1;
    if (slot->event_id == id && slot->failed) w->status = KX7350_DR_ERR_HW_HANG;
}

// Listed entry i, on the board the scan is on (its mutex held): a live event is registered, a
// finished one is reported at once.
void examine_entry(sync_wait* w, uint32_t i, uint32_t id) {
    KX7350_WAIT_REQUIRE(w, w->home);
    const int32_t cap = class_cap(id);
    if (cap > w->longest_cap) w->longest_cap = cap;
    event_slot* slot = slot_of(w->home, id);
    if (event_live(slot, id)) {
        kx7350_event_waiter_add(slot);
        // Written before event_count covers it, which happens under per_host_mutex.
        w->po->event_list[w->registered].event_id = id;
        w->po->event_list[w->registered].occurred = KX7350_SYNC_ENTRY_PENDING;
        w->source[w->registered] = i;
        w->registered += 1;
        if (cap > 0) w->capped = true;
        return;
    }
    KX7350_WAIT_LOG(w, LOG_DETAIL, "Stale event ID %08X, in_use %d, saved ID %08X\n", id, slot->in_use,
                    slot->event_id);
    report_ended(w, i, slot, id);
}

// Registers the listed live events board by board, each under its board's mutex, and reports
// the finished ones. Answers false when the scan ends early (w->status says why); the entries
// after the one that ended it are not looked at.
bool register_events(sync_wait* w) {
    for (uint32_t i = 0; i < w->listed; ++i) {
        const uint32_t id = w->record->events[i].event_id;
        w->record->events[i].occurred = 0;
        if (board_of(id) != w->home->per_device_index) {
            const uint32_t refused = switch_board(w, id);
            if (refused != KX7350_DR_OK) {
                w->status = refused;
                return false;
            }
        }
        w->lock.hold(w->home);
        if (w->home->hardware_dead) {
            w->status = KX7350_DR_ERR_HW_DEAD;
            continue;
        }
        if (kx7350_event_id_tag(id) == KX7350_EVENT_ID_INVALID_TAG) {
            KX7350_WAIT_LOG(w, LOG_DETAIL, "got garbage event ID %08X.\n", id);
            w->status = KX7350_DR_ERR_BAD_ARG;
            return false;
        }
        examine_entry(w, i, id);
    }
    return true;
}

// ---- Decide ----

// Whether the request sleeps. One that does not gets its wait_status here: met at once when
// nothing is registered or, in any mode, something has finished; timed out for a poll.
bool needs_sleep(sync_wait* w) {
    Kx7350_dr_sync* record = w->record;
    if (w->registered == 0 || (record->occurred_count != 0 && record->mode == KX7350_DR_SYNC_MODE_ANY)) {
        record->wait_status = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
        return false;
    }
    if (record->timeout == 0) {
        record->wait_status = KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT;
        return false;
    }
    return true;
}

// ---- Sleep ----

// Whether a wake-up met the criterion: an entry marked in any mode, every entry otherwise.
bool criterion_met(sync_wait* w) {
    uint32_t marked = 0;
    host_mutex_enter(w);
    for (uint32_t e = 0; e < w->registered; ++e)
        if (w->po->event_list[e].occurred != KX7350_SYNC_ENTRY_PENDING) marked += 1;
    host_mutex_exit(w);
    return (marked && w->record->mode == KX7350_DR_SYNC_MODE_ANY) || marked == w->registered;
}

// Whether a pulse or a full reset reached the board between the two looks, or a pulse left it
// owed its full reset: that reset answers the events pending there, failing them, whatever the
// board read. Work a peer's reset left it (the peer part) fails no event but those of copies
// between the two, and is no reset of the board.
bool reset_between(const board_look* before, const board_look* after) {
    return after->resets != before->resets || after->reset_owed;
}

// Whether any of the board's queue positions moved between the two looks. A board that has
// dropped off the bus reads all ones everywhere, which is no progress.
bool queues_moved(const board_look* before, const board_look* after) {
    if (after->gone) return false;
    bool moved = false;
    for (uint32_t k = 0; k < 6; ++k) moved |= before->positions[k] != after->positions[k];
    return moved;
}

// Sleeps, the home board's mutex released, until the criterion is met, a held board leaves
// service, or a sleep times out; a changed request sleeps again while the home board's queues
// move, and any request sleeps again when a reset reached the home board meanwhile (that reset
// answers its events). Entered with the home board's mutex held, left with no board mutex held.
void sleep_on_events(sync_wait* w) {
    KX7350_WAIT_REQUIRE(w, w->home);
    for (;;) {
        // Looked at on the sleeper list, which a stop wakes once the board is out of service.
        if (w->holds.left_service()) {
            KX7350_WAIT_LOG(w, LOG_DETAIL, "a board of the listed events left service, ending the wait.\n");
            w->record->wait_status = KX7350_DR_SYNC_WAIT_STATUS_OCCURRED;
            w->board_left = true;
            w->lock.release();
            return;
        }
        board_look before;
        look_at_board(w->home, &before);
        w->lock.release();
        const uint32_t r = KX7350_DKI_SYNC_VAR_BLOCK(w->home, w->per_open_index, &w->po->wait_event, w->sleep_ms);
        w->record->wait_status = r;
        if (r == KX7350_DR_SYNC_WAIT_STATUS_OCCURRED) {
            KX7350_WAIT_LOG(w, LOG_DETAIL, "KX7350_DKI_SYNC_VAR_BLOCK returned KX7350_DR_SYNC_WAIT_STATUS_OCCURRED.\n");
            w->lock.hold(w->home);
            if (criterion_met(w)) {
                w->lock.release();
                return;
            }
            // A signal left over, or the client-wakeup diagnostic: sleep the full time again.
            KX7350_WAIT_LOG(w, LOG_DETAIL,
                            "KX7350_DKI_SYNC_VAR_BLOCK woke up but wake up criteria was not met. Trying again.\n");
            continue;
        }
        KX7350_WAIT_LOG(w, LOG_DETAIL, "KX7350_DKI_SYNC_VAR_BLOCK returned KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT.\n");
        board_look after;
        look_at_board(w->home, &after);
        if (reset_between(&before, &after)) {
            w->lock.hold(w->home);
            KX7350_WAIT_LOG(w, LOG_DETAIL,
                            "KX7350_DKI_SYNC_VAR_BLOCK timed out but board %d was reset meanwhile. Retrying wait.\n",
                            w->home->per_device_index);
            continue;
        }
        if (!w->changed || !queues_moved(&before, &after)) return;
        w->lock.hold(w->home);
        KX7350_WAIT_LOG(w, LOG_DETAIL,
                        "KX7350_DKI_SYNC_VAR_BLOCK timed out but queues are progressing. Retrying wait %d.\n", 0);
    }
}

void trace_marks(sync_wait* w) {
    host_mutex_enter(w);
    for (uint32_t e = 0; e < w->registered; ++e)
        KX7350_WAIT_LOG(w, LOG_DETAIL, "per_open->event_list[%d]: 0x%08x occurred: %d\n", e,
                        w->po->event_list[e].event_id, w->po->event_list[e].occurred);
    host_mutex_exit(w);
}

// Statistics: every listed entry of a present board, finished ones included.
void count_statistics(sync_wait* w, uint64_t waited) {
    for (uint32_t i = 0; i < w->listed; ++i) {
        const uint32_t id = w->record->events[i].event_id;
        per_device* board = w->holds.reached(w->pdev, id);
        if (!board || class_of(id) >= KX7350_EVENT_CLASSES) continue;
        w->lock.hold(board);
        board->timers.sync_count[class_of(id)] += 1;
        board->timers.sync_wait[class_of(id)] += waited;
    }
    w->lock.release();
}

// The sleep of a request that registered live events and may wait: its time capped, its
// registrations published, and the request counted as a sleeper of its home board until its
// reset decision.
void sleep_until_over(sync_wait* w) {
    if (w->capped && (w->sleep_ms == -1 || w->sleep_ms > w->longest_cap)) {
        KX7350_WAIT_LOG(w, LOG_DETAIL, "Request to go to sleep for %d msec is being changed.\n", w->sleep_ms);
        w->sleep_ms = w->longest_cap;
        w->changed = true;
    }
    KX7350_WAIT_LOG(w, LOG_DETAIL, "Going to sleep for %d msec on %d event(s) [%08X].\n", w->sleep_ms, w->registered,
                    w->po->event_list[0].event_id);
    publish_registrations(w);
    w->home->sync_sleepers += 1;
    const uint64_t t0 = ReadTimeStampCounter();
    sleep_on_events(w);
    trace_marks(w);
    count_statistics(w, kx7350_cycles_between(t0, ReadTimeStampCounter()));
}

// ---- Leave and report ----

// Charged waiting is held at the top of its 32 bits instead of wrapping round to little.
uint32_t saturated(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }

// What one timed-out sleep costs each pending event, in 1/500 ms. A sleep that was no sleep (0,
// or an already expired negative time) still costs one unit.
uint32_t sleep_charge(int32_t sleep_ms) {
    const uint64_t product = sleep_ms > 0 ? uint64_t(sleep_ms) * KX7350_SYNC_COUNT_PER_MS : 0;
    return product == 0 ? 1 : saturated(product);
}

// Adds the sleep's charge to the event's waiting; answers whether that has reached the cap.
bool charge_reaches_cap(sync_wait* w, event_slot* slot, int32_t cap) {
    const uint32_t charge = sleep_charge(w->sleep_ms);
    slot->timeout_count = saturated(uint64_t{slot->timeout_count} + charge);
    KX7350_WAIT_LOG(w, LOG_DETAIL, "adding %d to count for event %08X, now %d msec\n", charge, slot->event_id,
                    slot->timeout_count / KX7350_SYNC_COUNT_PER_MS);
    if (slot->timeout_count < uint64_t(uint32_t(cap)) * KX7350_SYNC_COUNT_PER_MS) return false;
    KX7350_WAIT_LOG(w, LOG_INFO, "event %08X plus %d reached %d count\n", slot->event_id, charge, slot->timeout_count);
    return true;
}

// A timed-out request charges its sleep to each registered event still pending whose class has
// a cap (the slot still holds the event). Answers whether the event hangs: a sleep as long as the
// cap, or waiting charged up to it.
bool charge_wait(sync_wait* w, event_slot* slot, const event_list_entry& entry) {
    const int32_t cap = class_cap(entry.event_id);
    if (w->record->wait_status != KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT || cap <= 0 ||
        entry.occurred != KX7350_SYNC_ENTRY_PENDING)
        return false;
    if (w->sleep_ms < cap) return charge_reaches_cap(w, slot, cap);
    KX7350_WAIT_LOG(w, LOG_INFO, "event %08X timed out on it's own\n", slot->event_id);
    return true;
}

// Lowers the waiter count of the slot of `id` under its board's mutex, while the slot still holds
// the event. Answers the board as the request reached it; nullptr (nothing done) when it did not.
per_device* unregister_event(sync_wait* w, uint32_t id) {
    per_device* board = w->holds.reached(w->pdev, id);
    if (!board) return nullptr;
    w->lock.hold(board);
    event_slot* slot = slot_of(board, id);
    if (slot->event_id == id) kx7350_event_waiter_remove(slot);
    return board;
}

// Reports registration e in the listed entry it was made for: its wait charged, what was found
// of it kept for the reset decision, its mark copied (a failure reads as finished and makes the
// answer 4). `board` is the entry's board, its mutex held, or nullptr when the request never
// reached it.
void report_entry(sync_wait* w, per_device* board, uint32_t e) {
    const event_list_entry entry = w->po->event_list[e];
    if (board) {
        KX7350_WAIT_REQUIRE(w, board);
        event_slot* slot = slot_of(board, entry.event_id);
        const bool hung = slot->event_id == entry.event_id && charge_wait(w, slot, entry);
        w->board[e] = board;
        if (entry.occurred == KX7350_SYNC_ENTRY_PENDING)
            w->outcome[e] = hung ? report_outcome::hung : report_outcome::pending;
        w->any_hung |= hung;
    }
    const uint32_t occurred = entry.occurred == KX7350_SYNC_ENTRY_FAILED ? 1 : entry.occurred;
    if (entry.occurred == KX7350_SYNC_ENTRY_FAILED) w->status = KX7350_DR_ERR_HW_HANG;
    w->record->events[w->source[e]].occurred = occurred;
    if (occurred) w->record->occurred_count += 1;
}

// Ends the request's registrations, on the early exit and after the wait alike: off the sleeper
// list first (retirement marks no entry from then on), then from the last registration to the
// first, each under its board's mutex. With `report` each is reported in the listed entry it was
// made for; without (the early exit) nothing is charged and nothing reported.
void end_registrations(sync_wait* w, bool report) {
    host_mutex_enter(w);
    w->po->event_count = 0;
    kx7350_sleeper_list_leave(w->po);
    host_mutex_exit(w);
    for (uint32_t e = w->registered; e-- > 0;) {
        per_device* board = unregister_event(w, w->po->event_list[e].event_id);
        if (report) report_entry(w, board, e);
    }
    w->lock.release();
}

// ---- Reset decision ----

// Whether the request found a hang: its last sleep timed out, and an event's waiting reached
// its cap or the sleep had been cut to the cap.
bool found_hang(const sync_wait* w) {
    return w->record->wait_status == KX7350_DR_SYNC_WAIT_STATUS_TIMEOUT && (w->any_hung || w->changed);
}

// Whether registration e is one a hang is judged by: an event whose waiting reached its cap or,
// when none did (the sleep was cut to the cap), any event still pending.
bool judged_by(const sync_wait* w, uint32_t e) {
    return w->any_hung ? w->outcome[e] == report_outcome::hung : w->outcome[e] != report_outcome::ended;
}

// The boards a hang may reset, in the order they are looked at: the home board first, then the
// others as registered. Answers how many.
uint32_t hang_candidates(const sync_wait* w, per_device* boards[KX7350_DR_SYNC_MAX_EVENTS]) {
    uint32_t count = 0;
    auto add = [&](per_device* board) {
        for (uint32_t k = 0; k < count; ++k)
            if (boards[k] == board) return;
        boards[count++] = board;
    };
    for (uint32_t e = 0; e < w->registered; ++e)
        if (judged_by(w, e) && w->board[e] == w->home) add(w->home);
    for (uint32_t e = 0; e < w->registered; ++e)
        if (judged_by(w, e)) add(w->board[e]);
    return count;
}

// Looks again, under `board`'s mutex, at the request's events there that the report found
// pending. One that has ended since (a reset by someone else failed it, or it finished) is
// reported now, as the scan reports an event found finished. Answers whether an event the hang
// is judged by is still pending there: only then is the board hung.
bool still_hangs(sync_wait* w, per_device* board) {
    KX7350_WAIT_REQUIRE(w, board);
    bool hangs = false;
    for (uint32_t e = 0; e < w->registered; ++e) {
        if (w->board[e] != board || w->outcome[e] == report_outcome::ended) continue;
        const uint32_t id = w->po->event_list[e].event_id;
        const event_slot* slot = slot_of(board, id);
        if (event_live(slot, id)) {
            hangs |= judged_by(w, e);
            continue;
        }
        KX7350_WAIT_LOG(w, LOG_DETAIL, "event %08X ended after the wait timed out.\n", id);
        w->outcome[e] = report_outcome::ended;
        report_ended(w, w->source[e], slot, id);
    }
    return hangs;
}

// The last of the board's sleepers to find the hang resets it: this one waits, 100 ms at a time
// with the board mutex released, for the others to leave, at most S * 3 / 100 pauses.
void wait_for_other_sleepers(sync_wait* w, per_device* target) {
    const uint32_t others = target->sync_sleepers;
    const int64_t bound = int64_t{w->sleep_ms} * 3 / 100;
    int64_t pauses = 0;
    while (pauses < bound) {
        w->lock.release();
        KeStallExecutionProcessor(kOtherSleepersPauseUs);
        w->lock.hold(target);
        pauses += 1;
        if (target->sync_sleepers == 0) break;
    }
    if (pauses >= bound)
        KX7350_WAIT_LOG(w, LOG_ERROR, "Waited %dms for other %d thread(s) to complete. Timing out.\n",
                        static_cast<int>(pauses * kPauseMs), others);
    else
        KX7350_WAIT_LOG(w, LOG_INFO, "Waited %dms for other %d thread(s) to complete.\n",
                        static_cast<int>(pauses * kPauseMs), others);
}

void dump_and_reset(sync_wait* w, per_device* target) {
    KX7350_WAIT_LOG(w, LOG_ERROR, "Resetting the hardware.\n");
    // A per-open index names a slot of the caller's own board: another board is reset as the
    // driver's own work, so that its retirements touch no record of that board's open with the
    // same index.
    const uint32_t reset_index = target == w->pdev ? w->per_open_index : KX7350_PRIVATE_OPEN;
    kx7350_debug_dump(target, reset_index);
    kx7350_big_reset(target, reset_index, 0);
}

// What a request that slept does about a hang, one rung at a time. It has stopped counting as a
// sleeper of its home board, whose mutex it holds.
void reset_ladder(sync_wait* w) {
    KX7350_WAIT_REQUIRE(w, w->home);
    // A held board left service during the sleep, and the wait ended for it: nothing hung. With
    // nothing failed, the request is refused as naming a board that is not started.
    if (w->board_left) {
        if (w->status == KX7350_DR_OK) w->status = KX7350_DR_ERR_BAD_ID;
        return;
    }
    if (!found_hang(w)) return;
    // Since the report let the boards go, anything may have ended the events: a board is hung only
    // while one of them still hangs on it, looked at under its mutex, which is then held through
    // to the reset.
    per_device* candidates[KX7350_DR_SYNC_MAX_EVENTS];
    const uint32_t count = hang_candidates(w, candidates);
    for (uint32_t k = 0; k < count; ++k) {
        per_device* target = candidates[k];
        w->lock.hold(target);
        // Stopped while this request slept: its stop has failed the events and reset it.
        if (!kx7350_board_started(target)) {
            w->status = KX7350_DR_ERR_HW_HANG;
            return;
        }
        if (!still_hangs(w, target)) continue;
        w->status = KX7350_DR_ERR_HW_HANG;
        // A pulse of the bus has reached the board and left its full reset owed, which fails the
        // events: the board is not reset for them as well. Looked at once no pulse is under way,
        // as a pulse marks the boards it reaches before it ends.
        kx7350_bus_pulses_ended();
        if (kx7350_pulsed_reset_owed(target)) {
            KX7350_WAIT_LOG(w, LOG_DETAIL, "board %d was reset after the wait timed out; not resetting it again.\n",
                            target->per_device_index);
            return;
        }
        if (target->sync_sleepers != 0) {
            wait_for_other_sleepers(w, target);
            return;
        }
        dump_and_reset(w, target);
        return;
    }
    KX7350_WAIT_LOG(w, LOG_DETAIL, "no event of the request still hangs; no board is reset.\n");
}

void decide_reset(sync_wait* w) {
    w->lock.hold(w->home);
    // The request counts as a sleeper of its home board only, whichever board it resets.
    w->home->sync_sleepers -= 1;
    reset_ladder(w);
    w->lock.release();
}

// ---- Wake-up ----

// Marks the entries of a sleeping open that name `event_id`, and answers whether its wait is now
// over: in any mode at the first match (its later entries are not looked at), otherwise once no
// other entry is pending.
bool mark_retired(per_open* po, uint32_t event_id, uint32_t failed) {
    bool matched = false;
    bool pending = false;
    for (uint32_t e = 0; e < po->event_count; ++e) {
        event_list_entry& entry = po->event_list[e];
        if (entry.event_id != event_id) {
            if (entry.occurred == KX7350_SYNC_ENTRY_PENDING) pending = true;
            continue;
        }
        if (entry.occurred == KX7350_SYNC_ENTRY_PENDING)
            entry.occurred = failed ? KX7350_SYNC_ENTRY_FAILED : KX7350_SYNC_ENTRY_OCCURRED;
        matched = true;
        if (po->wait_mode == KX7350_DR_SYNC_MODE_ANY) break;
    }
    return matched && (po->wait_mode == KX7350_DR_SYNC_MODE_ANY || !pending);
}

}  // namespace

void kx7350_sleeper_list_join(per_open* po) {
    MUTEX_REQUIRE(po, kx7350_host()->per_host_mutex);
    if (!is_listed(po)) join_sleeper_list(po);
}

void kx7350_sleeper_list_leave(per_open* po) {
    MUTEX_REQUIRE(po, kx7350_host()->per_host_mutex);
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
    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_FORBID(po, pdev->per_device_mutex);
    MUTEX_FORBID(po, kx7350_host()->per_host_mutex);
    if (!po) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_BAD_ARG;
    }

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
    sync_wait w{.pdev = pdev,
                .per_open_index = per_open_index,
                .po = po,
                .record = record,
                .listed = listed,
                .lock = {po, per_open_index},
                .holds = {po},
                .home = pdev,
                .sleep_ms = record->timeout};

    if (register_events(&w)) {               // ---- Scan ----
        const bool sleeps = needs_sleep(&w);  // ---- Decide ----
        if (sleeps) sleep_until_over(&w);     // ---- Sleep ----
        end_registrations(&w, true);          // ---- Leave and report ----
        if (sleeps) decide_reset(&w);         // ---- Reset decision ----
    } else {
        // The early exit: registrations are taken back; nothing is charged and nothing reported.
        end_registrations(&w, false);
    }
    w.holds.let_go();

    if (w.status != KX7350_DR_OK) KX7350_LOG(LOG_DETAIL, "Returning error (%d) from Sync().\n", w.status);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return w.status;
}


void kx7350_sync_board_leaving(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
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
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), kx7350_host()->per_host_mutex);
    per_open* const head = kx7350_host()->sync_sleeper_list;
    per_open* po = head;
    while (po) {
        if (mark_retired(po, event_id, failed)) {
            // Cleared so that later retirements neither mark nor wake the open again before it runs.
            po->event_count = 0;
            KX7350_LOG(LOG_INFO, "Waking up client %d for sync().\n", po->per_open_index);
            KeSetEvent(&po->wait_event, kWakeBoost, FALSE);
        }
        po = po->list_next;
        if (po == head) break;
    }
}
