// Simulated access: a client reads or writes one 32- or 64-bit word of the register window or
// of board memory through the driver's own kernel mappings. An 8-byte access is always two
// 32-bit bus accesses, the lower address (bits 31-0 of the value) first.
#pragma once

#include <cstdint>

struct per_device;

// Both answer 0, or 13 when the record cannot be copied in or back; the outcome is the record's
// status. Neither looks at whether the board is marked failed.
int kx7350_ioctl_sim_register_access(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_sim_memory_access(per_device* pdev, uint32_t per_open_index, uintptr_t user);
