// What a closing open, or a stopping board, leaves among the host buffers.
#pragma once

#include <cstdint>

struct per_device;

// At close, with the closing open's per_open_mutex, the board's per_device_mutex and
// per_host_mutex held, in the closing process: first removes the kernel mappings the open made
// (which may complete other owners' pending frees), then removes the view of each buffer the open
// owns and frees it, or leaves it marked while other opens map it or transfers use it. Buffers
// whose free is already pending are left alone.
void kx7350_hostmem_per_open_cleanup(per_device* pdev, uint32_t per_open_index);

// At board stop, when no open of the board is left: mapping entries of the board that a close
// could not remove (their view could not be taken down) give back their map_count steps, and
// buffers the board's opens owned that nothing uses any more are released, so nothing outlives
// the driver. Takes per_device_mutex and per_host_mutex itself.
void kx7350_hostmem_stop_sweep(per_device* pdev);
