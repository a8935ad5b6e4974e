// Trace lines of the diagnostics that go out whatever the trace mask but, unlike dump lines,
// carry the routine's name.
#pragma once

#include "core/trace.h"

#define KX7350_LOG_UNMASKED(format, ...) \
    kx7350_log_emit(KX7350_LOG_SITE, LOG_INFO, format __VA_OPT__(, ) __VA_ARGS__)
