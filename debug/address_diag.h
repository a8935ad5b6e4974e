// Address diagnostics: where a driver-owned host buffer lies on the bus (its bus-address list,
// built on demand and then kept by the buffer), and where a board buffer lies in board memory.
#pragma once

#include <cstdint>

struct per_device;

// Both answer 0, or 13 when the record cannot be copied in or back; the outcome is the record's
// status. Any open may ask about any host buffer, and about any buffer of its own board.
int kx7350_ioctl_diag_kernel_buffer_phys_address(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_diag_buffer_hw_address(per_device* pdev, uint32_t per_open_index, uintptr_t user);
