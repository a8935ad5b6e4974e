// The record dumpers' line and the dump of a permission value.
//
// A dumper writes under the level and module shift its caller passes, so that the dump follows
// the caller's trace settings. Every line is tested on its own: it is written when bit
// (level << shift) of the trace mask is set, or always at LOG_ALWAYS. Its routine name is a
// single blank (two blanks before the message); LOG_ALWAYS lines carry no name.
#pragma once

#include <cstdint>

#include "core/trace.h"

#define KX7350_DUMP_LOG(level, shift, format, ...)                                                      \
    do {                                                                                                \
        if (kx7350_log_enabled((shift), (level)))                                                       \
            kx7350_log_emit(kx7350_log_site{pdev, static_cast<uint32_t>(per_open_index), (shift), " "}, \
                            (level), format __VA_OPT__(, ) __VA_ARGS__);                                \
    } while (0)

// "label", then "\t\tNONE" for 0, else the words READ, WRITE, SHARE and RESIZE of bits 0-3,
// six blanks in place of each clear bit; higher bits are not shown.
void kx7350_dump_permission(per_device* pdev, uint32_t per_open_index, uint32_t permission, const char* label,
                            uint32_t level, uint32_t shift);
