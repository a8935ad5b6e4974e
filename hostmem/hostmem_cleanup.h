// What a closing open, or the driver's last close, leaves among the host buffers.
#pragma once

#include <cstdint>

struct per_device;

// At close, with the closing open's per_open_mutex, the board's per_device_mutex and
// per_host_mutex held, in the closing process: first removes the kernel mappings the open made
// (which may complete other owners' pending frees), then removes the view of each buffer the open
// owns and frees it, or leaves it marked while other opens map it or transfers use it. Buffers
// whose free is already pending are left alone.
void kx7350_hostmem_per_open_cleanup(per_device* pdev, uint32_t per_open_index);

// With per_host_mutex held and no open of `board` left (the driver's last close, or the board's
// start): the board's mapping entries a close could not remove (their view could not be taken
// down) are released and give back their host buffers' map_count steps, so that the buffers can
// still be freed once the entries' table is set up again or the driver's last open closes.
void kx7350_hostmem_release_left_mappings(per_device* board);

// At the last close of the driver, when no open of any board is left, with the closing open's
// mutexes held: mapping entries a close could not remove (their view could not be taken down)
// give back their map_count steps, and every buffer still held is released, or marked for the
// retirement of its last transfer, so nothing outlives the driver.
void kx7350_hostmem_last_close_sweep(per_device* pdev, uint32_t per_open_index);
