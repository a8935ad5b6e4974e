// The host processor's cycle counter as a steady nanosecond clock, for the time-stamp counter
// that the driver reads around every lock it takes. Where the counter runs at one rate on every
// core whatever the power state (the processor says so), a reading is one instruction and, unlike
// a clock read, does not first wait for the loads before it; elsewhere the steady clock serves.
#pragma once

#include <cstdint>

namespace platform {

// Nanoseconds from an origin fixed for the process; never goes back, never runs ahead of the
// steady clock over an interval (its rate is rounded down).
int64_t cycle_clock_ns();

}  // namespace platform
