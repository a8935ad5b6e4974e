// Copies between a client's sparse host array and the packed temporary buffer of a transfer.
#pragma once

#include <cstdint>

struct per_device;
struct dma_request;

// The block, row by row, from the client's array at host_ptr into the temporary buffer. 0, or 13
// at the first row that cannot be read.
uint32_t kx7350_complex_copy_in(per_device* pdev, uint32_t per_open_index, dma_request* request);
// The packed block back into the client's array. 0, or 13 at the first row that cannot be written.
uint32_t kx7350_complex_copy_out(per_device* pdev, uint32_t per_open_index, dma_request* request);
