// Setting an event table up at board start.
#include "hwctl/event_table_init.h"

void kx7350_event_table_init(event_table* table) {
    for (uint32_t i = 0; i < KX7350_EVENT_SLOTS; ++i) {
        table->slot[i].in_use = 0;
        table->slot[i].ring_end = 0;
    }
    table->next = 0;
    table->oldest = 0;
    table->generation = 1;
}
