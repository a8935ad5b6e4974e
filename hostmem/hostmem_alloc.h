// Taking and releasing host buffers: the record, the memory and its locked pages. Neither
// routine makes or removes a view in a process. Both run at passive level with per_host_mutex
// held by their caller.
#pragma once

#include <cstdint>

struct per_device;
struct Kx7350_dr_host_buffer_alloc;

// Takes the lowest free record for a buffer of the caller's open on this board, paged with its
// pages locked (contiguous 0) or physically contiguous below 4 GB, of request->size rounded up
// to whole pages (written back once a record was found) with request->permission_share.
// request->host_buffer_id gets the new ID, or -1. 0; 11 when the size is 0 or its rounding
// overflows, or the memory or the page lock is not obtained (the record is free again); 12 when
// all 256 records are in use.
int kx7350_kernel_buffer_alloc(per_device* pdev, uint32_t per_open_index, uint32_t contiguous,
                               Kx7350_dr_host_buffer_alloc* request);

// Releases the buffer, or, while other opens map it or transfers use it, marks it to be freed
// (need_to_free 1) and keeps the memory; each routine that lowers one of those counts calls this
// again when the mark is set, and the call that finds them all 0 releases it. 0 either way; 7 for
// a bad ID. Tests neither board nor owner: the board and open serve the trace lines.
int kx7350_kernel_buffer_free(per_device* pdev, uint32_t per_open_index, uint32_t host_buffer_id);
