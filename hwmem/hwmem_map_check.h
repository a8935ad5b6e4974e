// The argument checks of a portal mapping: the range of the buffer asked for, its offset or
// modulus, the element size of the client's view, and a hardware fault with narrow elements.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;
struct Kx7350_dr_buffer_map;

// 0 with the range's size in bytes in *size, or the refusal: 38 (an array of 1- or 2-byte
// elements mapped other than exactly READ | WRITE), 30 (range, offset or view refused), 35 (a
// modulus that is not a power of two). Mode 0 tests the range as a sub-buffer at the offset,
// any other mode as a wrap at the modulus. A byte count that does not fit in 32 bits gives
// 0xFFFFFFFF, which no portal holds. Only reads; the caller holds per_device_mutex.
int kx7350_hwmem_map_arg_check(per_device* pdev, uint32_t per_open_index, uint32_t* size, uint32_t access_share,
                               const Kx7350_dr_buffer_map* request, const buffer_record* record);
