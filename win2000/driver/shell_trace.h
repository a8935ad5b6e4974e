// Trace lines of the shell's helper routines carry the name of the routine they work for: a
// helper with a parameter or local named `kx7350_routine` writes its lines (the lock macros'
// included) under that name, as if the routine had written them itself. Include after the
// driver's other headers.
#pragma once

#include "core/trace.h"

inline constexpr const char* kx7350_routine = nullptr;  // nullptr: the routine's own name

#undef KX7350_LOG_SITE
#define KX7350_LOG_SITE                                                                          \
    (kx7350_log_site{pdev, static_cast<uint32_t>(per_open_index), kx7350_trace_shift,           \
                     kx7350_routine ? kx7350_routine : __func__})
