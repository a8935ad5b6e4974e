// Event slots, identifiers and wait words.
#include "hwctl/events.h"

#include <cstring>

#include "core/records.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

event_slot* kx7350_event_slot_take(event_table* table) {
    event_slot* slot = &table->slot[table->next];
    if (slot->in_use) return nullptr;
    slot->in_use = 0;
    slot->synched = 0;
    slot->queued_tsc = ReadTimeStampCounter();
    slot->started_tsc = 0;
    // The issuer fills what its class uses; nothing of the slot's previous use stays.
    std::memset(&slot->payload, 0, sizeof slot->payload);
    return slot;
}

uint32_t kx7350_event_issue(per_device* pdev, event_table* table, uint32_t tag) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    // A generation of all ones is never issued.
    ++table->generation;
    if ((table->generation & KX7350_EVENT_ID_GENERATION_MASK) == KX7350_EVENT_ID_GENERATION_MASK)
        ++table->generation;
    const uint32_t id = kx7350_event_id_make(tag, table->generation, pdev->per_device_index, table->next);
    table->slot[table->next].event_id = id;
    table->next = (table->next + 1) % KX7350_EVENT_SLOTS;
    return id;
}

void kx7350_event_table_clear(event_table* table) {
    for (event_slot& slot : table->slot) slot.ring_end = 0;
}

int kx7350_cqueue_build_sync(per_device* pdev, uint32_t event_id, uint32_t expected_tag, uint64_t* word) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    if (kx7350_event_id_tag(event_id) != expected_tag) return KX7350_DR_ERR_BAD_ARG;

    const uint32_t event_class = kx7350_event_class(event_id);
    if (kx7350_event_id_board(event_id) != pdev->per_device_index) return KX7350_DR_ERR_EVENT_BUSY;

    const event_slot& slot = pdev->event_table[event_class].slot[kx7350_event_id_slot(event_id)];
    if (slot.event_id != event_id || !slot.in_use) return KX7350_DR_ERR_EVENT_FINISHED;

    const uint32_t queue = pdev->queue_map[event_class];
    const uint32_t level = slot.scratch_level;
    const uint32_t queue_level = pdev->cqueue[queue].scratch_level;
    // The board compares unsigned: once the queue's counter has wrapped past zero since the
    // event was issued, wait for the level of the last event issued instead.
    if ((level & 0x80000000u) && !(queue_level & 0x80000000u))
        *word = kx7350_command_wait(queue, KX7350_SYNC_EQ, queue_level);
    else
        *word = kx7350_command_wait(queue, KX7350_SYNC_GE, level);
    return KX7350_DR_OK;
}
