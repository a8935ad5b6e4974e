// The interrupt-wait diagnostic: write one register of the board, then sleep until the board's
// interrupt work has serviced the next interrupt-status word, and report the bits seen.
#pragma once

#include <cstdint>

struct per_device;

// Answers 0, or 13 when the record cannot be copied in or back; the outcome is in the record.
// The handle's other requests and its close wait behind a sleep without limit, by design.
int kx7350_ioctl_diag_interrupt_wait(per_device* pdev, uint32_t per_open_index, uintptr_t user);
