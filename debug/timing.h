// The board's timing statistics: locks, events, interrupt service and sync waits, kept in
// processor cycles by the code that does the work; here they are cleared and turned into text.
#pragma once

#include <cstdint>

struct per_device;

// Zeroes the event, interrupt and sync rows of classes 0 to 2 (the mutexes keep theirs).
void kx7350_timers_clear(per_device* pdev);
// Restarts the statistics: the driver-wide and the board's mutex counters, the rows above and
// the period's start stamp.
void kx7350_timers_restart(per_device* pdev);
// Appends the statistics text to `text` (KX7350_DEBUG_TEXT_SIZE bytes, NUL-terminated, cut to
// fit) with the processor speed `cpu_mhz` (not 0).
void kx7350_timing_text(per_device* pdev, int32_t cpu_mhz, char* text);
