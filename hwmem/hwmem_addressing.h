// The six array registers that describe one board buffer to the board (ArrayBase, ArraySize,
// ArrayOffsetModulus, ArrayDimensions, RangeMin, RangeMax), for portals, rendering, transfers and
// peer copies. The routine only computes: its callers write the values where they belong.
#pragma once

#include <cstdint>

#include "hwmem/hwmem_record.h"
#include "include/kx7350_ioctl.h"

struct per_device;

// Index of each register in array_registers::value.
constexpr uint32_t KX7350_ARRAY_BASE = 0;
constexpr uint32_t KX7350_ARRAY_SIZE = 1;
constexpr uint32_t KX7350_ARRAY_OFFSET_MODULUS = 2;
constexpr uint32_t KX7350_ARRAY_DIMENSIONS = 3;
constexpr uint32_t KX7350_RANGE_MIN = 4;
constexpr uint32_t KX7350_RANGE_MAX = 5;

// Fields of the ArrayDimensions value beyond the buffer's own element size, dimension and swizzle.
constexpr uint32_t KX7350_ARRAY_DIM_WRAP = 0x40;                // modulus addressing
constexpr uint32_t KX7350_ARRAY_DIM_HOST_ALIGNMENT_SHIFT = 10;  // 3 bits
constexpr uint32_t KX7350_ARRAY_DIM_HOST_ELEMENT_SHIFT = 13;    // 3 bits

// Computes the registers of `record`, restricted to `range` when it is given (in elements; the
// range is only read), with the host side's element size and alignment codes folded into
// ArrayDimensions. `host_address` matters only in its low three bits (a modulus erratum);
// `check_range` asks for the bounds tests of offset addressing (modulus tests always run).
// Answers 0; 30 for a modulus or offset region the buffer cannot hold; 38 for a modulus region
// the board cannot address from that host address; 28 for host codes above the buffer's element
// size. On a failure the output is incomplete and must not be used. `pdev` is the buffer's board,
// whose per_device_mutex the caller holds (nullptr: no board, for the computation alone);
// per_open_index only heads the trace lines: a board-to-board copy describes the destination's
// buffer with its open on the source board.
int kx7350_build_addressing_mode(per_device* pdev, uint32_t per_open_index,
                                 array_registers* registers, const buffer_record* record,
                                 const Kx7350_dr_range* range, uint32_t host_address,
                                 uint32_t check_range, int32_t host_element_size,
                                 int32_t host_alignment);
