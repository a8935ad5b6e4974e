// Client views of the boards' memory windows (portal views of buffers, and the window-mapping
// diagnostic's views), as loads and unloads must know them.
//
// A page of such a view is board memory, not host memory: a transfer whose host array lay there
// would lock window pages, and once the view's port closed (an unmap, a close) the board's DMA
// would reach the window's memory directly, other clients' buffers included, on any board. So
// a transfer's host array in client memory is checked against every board's memory window at
// its set-up, before anything is locked, and its locked frames again once they are locked (a
// view may replace freed client memory meanwhile). The count of live views lets transfers skip
// the page walk while no client has one.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

// Counted before a view of a board's window is mapped into a client, and given back once it is
// unmapped again or its mapping failed (atomic; no lock needed).
void kx7350_window_view_made();
void kx7350_window_view_gone();

// Whether a page of the calling process's bytes [address, address + length) lies in the memory
// window of a started board. Walks the pages only while some view exists. The caller holds
// per_host_mutex, which keeps the board table's records.
bool kx7350_window_pages_in(uintptr_t address, uint32_t length);
// Whether a frame of the locked MDL lies in the memory window of a started board. The caller
// holds per_host_mutex.
bool kx7350_window_frames_in(const MDL* mdl);
