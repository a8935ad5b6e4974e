// Moving one buffer's bytes to another board address by on-board copies.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;

// Copies the buffer at record->address to `destination`: `bytes` bytes, or with 0 the buffer's
// whole padded array. Where source and destination overlap, the copy is cut into pieces of the
// distance between them, run in the order that reads every byte before it is overwritten. The
// record is not changed. Answers 0, KX7350_DR_ERR_FAILED (an address not a multiple of 512) or
// the status of the failing copy. The caller holds per_device_mutex.
int kx7350_move_hw_buffer(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                          uint64_t destination, uint32_t bytes);
