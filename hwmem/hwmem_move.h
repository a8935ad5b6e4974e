// Moving one buffer's bytes to another board address by on-board copies.
#pragma once

#include <cstdint>

struct per_device;
struct buffer_record;

// Copies the bytes of the buffer `record` from `source` to `destination`: `bytes` bytes, or with 0
// the buffer's whole padded array. Where source and destination overlap, the copy is cut into
// pieces of the distance between them, run in the order that reads every byte before it is
// overwritten. The record is read for its shape only, and not changed: its address may already
// name either place. Answers 0, KX7350_DR_ERR_FAILED (an address not a multiple of 512) or the
// status of the failing copy. The caller holds per_device_mutex; a copy that waits for queue room
// lets it go meanwhile when the caller drains the board (hwctl/board_drain.h).
int kx7350_move_hw_buffer(per_device* pdev, uint32_t per_open_index, const buffer_record* record, uint64_t source,
                          uint64_t destination, uint32_t bytes);
