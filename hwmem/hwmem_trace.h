// Trace lines written on behalf of a caller: shared checks and the request frame write under the
// name and trace module of the routine that called them, passed as its trace site.
#pragma once

#include "core/trace.h"

#define KX7350_HWMEM_SITE_LOG(site, level, format, ...)                          \
    do {                                                                         \
        if (kx7350_log_enabled((site).shift, (level)))                           \
            kx7350_log_emit((site), (level), format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
