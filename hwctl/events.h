// Event identifiers, the done test, taking and issuing event slots, and the wait word that
// holds a block of one queue until an event of another queue is done.
//
// An event is one use of a slot of a class's table; its block ends with an increment of its
// physical queue's Scratch register, and it is done once that counter has passed the level
// recorded in the slot. Identifiers carry a generation, so one whose slot has been reused is
// recognised as stale. Everything here runs under the board's per_device_mutex.
#pragma once

#include <cstdint>

#include "hwctl/event_record.h"

struct per_device;

// ---- Identifier: tag in bits 31-30, generation in 29-11, board in 10-8, slot in 7-0 ----
constexpr uint32_t KX7350_EVENT_ID_GENERATION_MASK = 0x7FFFF;
constexpr uint32_t KX7350_EVENT_ID_GENERATION_SHIFT = 11;
constexpr uint32_t KX7350_EVENT_ID_BOARD_SHIFT = 8;
constexpr uint32_t KX7350_EVENT_ID_TAG_SHIFT = 30;

constexpr uint32_t kx7350_event_id_make(uint32_t tag, uint32_t generation, uint32_t board, uint32_t slot) {
    return (tag & KX7350_EVENT_ID_TAG_MASK) |
           (generation & KX7350_EVENT_ID_GENERATION_MASK) << KX7350_EVENT_ID_GENERATION_SHIFT |
           (board & 7) << KX7350_EVENT_ID_BOARD_SHIFT | (slot & 0xFF);
}
constexpr uint32_t kx7350_event_id_tag(uint32_t id) { return id & KX7350_EVENT_ID_TAG_MASK; }
constexpr uint32_t kx7350_event_id_generation(uint32_t id) {
    return (id >> KX7350_EVENT_ID_GENERATION_SHIFT) & KX7350_EVENT_ID_GENERATION_MASK;
}
constexpr uint32_t kx7350_event_id_board(uint32_t id) { return (id >> KX7350_EVENT_ID_BOARD_SHIFT) & 7; }
constexpr uint32_t kx7350_event_id_slot(uint32_t id) { return id & 0xFF; }
// The table (and queue_map entry) of a tag: 0 load, 1 render, 2 unload; the never-issued tag 3
// is looked up in the unload table.
constexpr uint32_t kx7350_event_class(uint32_t tag) {
    switch (tag & KX7350_EVENT_ID_TAG_MASK) {
        case KX7350_EVENT_ID_LOAD_TAG:
            return KX7350_EVENT_CLASS_LOAD;
        case KX7350_EVENT_ID_RENDER_TAG:
            return KX7350_EVENT_CLASS_RENDER;
        default:
            return KX7350_EVENT_CLASS_UNLOAD;
    }
}
constexpr uint32_t kx7350_event_tag(uint32_t event_class) { return event_class << KX7350_EVENT_ID_TAG_SHIFT; }
static_assert(kx7350_event_tag(KX7350_EVENT_CLASS_LOAD) == KX7350_EVENT_ID_LOAD_TAG &&
              kx7350_event_tag(KX7350_EVENT_CLASS_RENDER) == KX7350_EVENT_ID_RENDER_TAG &&
              kx7350_event_tag(KX7350_EVENT_CLASS_UNLOAD) == KX7350_EVENT_ID_UNLOAD_TAG);

// ---- Done test ----
// An event of level `level` is done once the 32-bit counter has reached it, in serial-number
// arithmetic so that the test holds across the counter's wrap: done when (int32)(counter -
// level) >= 0. The counter is the queue's Scratch register, or, when a reset retires events as
// failed, the queue's scratch_level (every issued event then counts as done).
constexpr bool kx7350_event_done(uint32_t level, uint32_t counter) {
    return static_cast<int32_t>(counter - level) >= 0;
}

// ---- Issuing ----
// Takes the slot at the table's `next` for a new event and stamps it (not in use, not synched,
// queued now, not started); the class clears what it needs of the payload. nullptr when that
// slot is still in use (all 256 events of the class pending): the caller refuses the request
// with KX7350_DR_ERR_NO_ROOM; the table is unchanged.
event_slot* kx7350_event_slot_take(event_table* table);
// After the block was committed with the slot (kx7350_cqueue_write): gives the event its
// identifier (class `tag`, the table's next generation, the board, the slot), stores it in the
// slot and moves `next` on. Answers the identifier. A failed commit calls nothing: the slot
// stays free and the table unchanged.
uint32_t kx7350_event_issue(per_device* pdev, event_table* table, uint32_t tag);

// ---- Waiters ----
// A slot's count of waiting registrations is 8 bits wide, fewer than the registrations the
// clients of several boards can make. Once it reaches its top it stays there until the slot is
// taken again: retirement then always reports the event, at worst to nobody, and never misses a
// waiter because the count wrapped or was lowered below the waiters still registered.
constexpr uint8_t KX7350_EVENT_SYNCHED_STUCK = 0xFF;
inline void kx7350_event_waiter_add(event_slot* slot) {
    if (slot->synched != KX7350_EVENT_SYNCHED_STUCK) slot->synched += 1;
}
inline void kx7350_event_waiter_remove(event_slot* slot) {
    if (slot->synched != 0 && slot->synched != KX7350_EVENT_SYNCHED_STUCK) slot->synched -= 1;
}

// Board resets: forgets the slots' ring positions; everything else stays.
void kx7350_event_table_clear(event_table* table);

// ---- Wait word ----
// Builds in *word the SyncReg word that holds a block until event `event_id` is done, for the
// caller to put at the start of the block. `expected_tag` is the tag the caller accepts (only
// bits 31-30). Answers KX7350_DR_OK (built), KX7350_DR_ERR_EVENT_FINISHED (the event has retired
// or its slot was reused: no wait, nothing written), KX7350_DR_ERR_BAD_ARG (another tag) or
// KX7350_DR_ERR_EVENT_BUSY (another board). Writes no trace line.
int kx7350_cqueue_build_sync(per_device* pdev, uint32_t event_id, uint32_t expected_tag, uint64_t* word);
