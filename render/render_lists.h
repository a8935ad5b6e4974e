// Validation of the command lists a client hands to a render (its State and Render lists),
// checked in place inside the reserved command block, after the copy, so that nothing the client
// does later can change what the queue runs.
#pragma once

#include <cstdint>

// 0 when the `count` words form a valid client list, KX7350_DR_ERR_BAD_ARG otherwise. A client
// list holds noops, register loads and increments of the render-state registers (every register
// a load's mask reaches included), and waits with a comparison on the registers the board can
// wait on, each with its data words, ending exactly at `count`. Everything else (reserved bit
// set, DMA words, stores to the bus, calls, returns, invalid opcodes, an empty list) is refused.
// Only the driver points the engine at board memory: a list may not load or raise
// AddressOperand, nor raise RenderOperation. An operation a list loads into RenderOperation may
// write only positions of the buffer set in `writable` (bit j: position j, named with its
// written flag set); operations that change no memory need none.
int kx7350_render_parse_buffer(const uint64_t* words, uint32_t count, uint32_t writable);
