// Setting an event table up at board start.
#pragma once

#include "hwctl/event_record.h"

// Every slot free with no ring position, nothing pending, generation 1. The slots' other fields
// keep what they held: a slot is read only while in use, or by its own retired identifier.
void kx7350_event_table_init(event_table* table);
