// The sleeping-client diagnostics: the driver-wide list of clients asleep until events retire,
// and a wake-up of one of them. Both work on every board's sleepers from any board's handle.
#pragma once

#include <cstdint>

struct per_device;

// Both answer 0, or 13 when the record cannot be copied in or back; the outcome is in the record.
int kx7350_ioctl_diag_clients_asleep(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_diag_client_wakeup(per_device* pdev, uint32_t per_open_index, uintptr_t user);
