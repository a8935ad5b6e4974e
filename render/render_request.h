// The render request: a client's buffer set, lookup-table loads, State and Render lists and
// waits turned into one command block on the render queue, queued with a render event.
#pragma once

#include <cstdint>

struct per_device;

// KX7350_DR_IOCTL_RENDER. The outcome is the record's status; answers 0, or 13 when the record
// cannot be read (nothing written back) or written back.
int kx7350_ioctl_do_render(per_device* pdev, uint32_t per_open_index, uintptr_t user);
