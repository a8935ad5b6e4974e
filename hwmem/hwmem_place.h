// Buffer sizing and placement: a client's array description becomes a padded size and register
// values, and the padded buffer is carved out of a free region by aligned first fit. Both run
// under the board's per_device_mutex, held by the caller.
#pragma once

#include <cstdint>

#include "hwmem/hwmem_record.h"

struct per_device;
struct buffer_descriptor;

// Placements whose size + alignment - 1 reaches this search upward from the lowest region; every
// smaller one downward from the highest, so large buffers gather at the bottom, small at the top.
constexpr uint32_t KX7350_HWMEM_LARGE_REQUEST = 0x400000;
// The smallest placement alignment and the granule of every buffer size.
constexpr uint32_t KX7350_HWMEM_MIN_ALIGNMENT = 1024;
// Element size codes of arrays the board can describe (bytes per element - 1).
constexpr int32_t KX7350_HWMEM_MAX_ELEMENT_CODE = 7;

// 0, 1 and 2: one-, two- and three-dimensional arrays.
inline bool kx7350_hwmem_dimension_valid(int32_t dimension) { return dimension >= 0 && dimension <= 2; }

// Refuses, before anything is reserved, an array the board cannot hold: a dimension other than
// 0, 1 and 2, an element code outside 0-7, an extent that is used and below 1, a padded extent
// above 65536 in the units the board addresses (bytes for a one-dimensional array of wider
// elements), or a padded size above the board's memory. 0, or 28 with an error line.
int kx7350_hwmem_descriptor_check(per_device* pdev, uint32_t per_open_index, const buffer_descriptor* descriptor);

// The record's dimension, element size, padded size, ArraySize and ArrayDimensions from the
// descriptor. 0, or 28 for a dimension other than 0, 1 and 2 (only dimension and element size
// written then).
int kx7350_hwmem_compute_allocation_amount(per_device* pdev, uint32_t per_open_index, buffer_record* record,
                                           const buffer_descriptor* descriptor);

// Places a sized record (from the spare pool, linked to itself) by aligned first fit, at an
// alignment raised to at least 1024, locks it once for the open and counts its bytes as used.
// 0; 10 when no free region fits; 18 when a gap needs a record and the pool stays empty; 35 when
// the alignment is not a power of two. A failure changes nothing but, maybe, a new pool block.
int kx7350_hwmem_allocate(per_device* pdev, uint32_t per_open_index, buffer_record* record, uint32_t alignment);
