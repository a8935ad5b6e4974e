// The command-block decoder: writes a block of 64-bit command words into the trace log, one line
// per command and per word that belongs to it, following each Subroutine call into the block it
// calls. In capture mode it writes no decode lines and keeps, per register-table row, the last
// value a LoadReg loads.
#pragma once

#include <cstdint>

#include "hwctl/registers.h"

struct per_device;

// Marker of a capture slot that no LoadReg filled: low dword 0xDEAD0BAD, high 0xBAD0BEEF.
constexpr uint64_t KX7350_CAPTURE_MARKER = 0xBAD0BEEFDEAD0BADull;
// A called block ends at its Return; one that has none within this many words is abandoned.
constexpr uint32_t KX7350_DECODE_CALL_MAX_WORDS = 0x2000;
// A target outside the host window is read through a kernel mapping of its 64 KB page.
constexpr uint32_t KX7350_DECODE_PAGE_BYTES = 0x10000;

// Decodes `count` words of the main block from index `start` (reduced by `mask` after the first),
// the main block being `block` in kernel memory or, when `block` is null, board memory at
// `board_offset`. Called blocks whose bus address lies in the host window are read through
// `window_kva`; other host targets through a kernel mapping of their page, never a view in the
// client's process; board targets through the kernel mapping of board memory. Every read is
// bounded: a read outside what the source holds writes an error line and ends that block.
// `captured` (capture mode, `capture` non-zero) holds KX7350_REGISTER_TABLE_ROWS slots.
// The caller holds the board's per_device_mutex.
void kx7350_debug_dump_commands(per_device* pdev, uint32_t client, const void* window_kva,
                                uint64_t window_bus_address, int32_t window_bytes, const uint64_t* block,
                                uint32_t board_offset, int32_t start, int32_t count, uint32_t mask,
                                int32_t capture, uint64_t* captured);
