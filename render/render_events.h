// Retirement of render events: the render table walked from its oldest slot, each event the
// hardware has completed (or, in a reset, every issued event, as failed) retired in issue order.
#pragma once

#include <cstdint>

struct per_device;

// fail 0 retires what the render queue's Scratch register shows completed; fail 1 retires every
// issued render event, marked failed. For each retired event: the render counts its request
// raised on the set's buffers are lowered, the slot freed, the timing statistics fed, and sync
// clients sleeping on it told. With fail 0, clients waiting for room in the queue are woken
// when at least one event retired. The caller holds per_device_mutex and not per_host_mutex;
// per_open_index is the open it works for (KX7350_PRIVATE_OPEN for the interrupt path).
void kx7350_render_update_events(per_device* pdev, uint32_t per_open_index, uint32_t fail);
