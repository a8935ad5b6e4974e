// The configuration request, and the per-board counter hook of the data-structure set-up.
#pragma once

#include <cstdint>

struct per_device;

// KX7350_DR_IOCTL_CONFIGURATION_GET: the PCI revision the driver works with, memory and window
// sizes, the driver's version constants and the free and used board memory. Changes nothing.
// Answers 0, or 13 when the record cannot be copied in or back.
int kx7350_ioctl_configuration_get(per_device* pdev, uint32_t per_open_index, uintptr_t user);
// Called by the data-structure set-up after the command queues are created. Answers 0.
int kx7350_counter_clear(per_device* pdev);
