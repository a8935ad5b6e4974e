// The command-queue dump: the pending span of one queue role's command ring decoded into the
// trace log, or (`which` 4) the values the render role's pending blocks load into registers as
// one tab-separated register-trace line.
#pragma once

#include <cstdint>

#include "hwctl/event_record.h"

struct per_device;

// Selectors: the load, render and unload roles (numbered as their event classes), and the
// register-trace line of the render role.
constexpr int32_t KX7350_DUMP_CQUEUE_LOAD = KX7350_EVENT_CLASS_LOAD;
constexpr int32_t KX7350_DUMP_CQUEUE_RENDER = KX7350_EVENT_CLASS_RENDER;
constexpr int32_t KX7350_DUMP_CQUEUE_UNLOAD = KX7350_EVENT_CLASS_UNLOAD;
constexpr int32_t KX7350_DUMP_CQUEUE_REGISTER_TRACE = 4;

// Room of the buffer in which a register-trace line is built.
constexpr uint32_t KX7350_REGISTER_TRACE_LINE_SIZE = 10710;

// Answers 0, or KX7350_DR_ERR_BAD_ARG for another selector. The caller holds per_device_mutex.
int kx7350_debug_dump_cqueue(per_device* pdev, uint32_t per_open_index, int32_t which);
