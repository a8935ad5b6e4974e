// The PCI configuration-access diagnostic: one dword of any function's configuration space
// (the board's ASIC, its bridge, a given position, or the next function of a walk) read or
// written through configuration mechanism #1, or a reset of the ASIC through its bridge's
// secondary bus reset with the ASIC's windows, command register and interrupt line restored. The
// reset holds the board's per_device_mutex throughout and ends with the driver's full reset of a
// started board: the work its queues held is retired as failed and the board works at once.
#pragma once

#include <cstdint>

struct per_device;

// Answers 0, or 13 when the record cannot be copied in or back; the outcome is the record's
// status. A position outside bus 0-255, device 0-31, function 0-7 or an offset above 255 is
// refused (28) before any configuration cycle.
int kx7350_ioctl_diag_pci_config_access(per_device* pdev, uint32_t per_open_index, uintptr_t user);
