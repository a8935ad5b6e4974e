// The dump switch: before a full board reset that follows a hang, a command-queue error or a
// command queue that stayed full, the caller (holding the board's per_device_mutex) runs the
// dumps that the low byte of the DebugRenderDump setting selects.
#pragma once

#include <cstdint>

struct per_device;

// Bits of per_host.debug_render_dump looked at by the switch, in the order their dumps run.
// Bit 31 belongs to the full reset (bus reset first); the switch ignores it.
constexpr uint32_t KX7350_DUMP_RENDER_QUEUE = 0x01;  // command queue of the render class
constexpr uint32_t KX7350_DUMP_DMA_QUEUES = 0x02;    // load class's queue, then unload class's
constexpr uint32_t KX7350_DUMP_SW = 0x04;            // memory and queue state
constexpr uint32_t KX7350_DUMP_HW = 0x08;            // registers
constexpr uint32_t KX7350_DUMP_PCI_STATUS = 0x10;    // PCI status of the board and its bridge
constexpr uint32_t KX7350_DUMP_PCI_CONFIG = 0x20;    // configuration of every PCI function

// Runs the selected dumps with this board and per-open index. Writes no line of its own and
// takes no lock. The caller holds per_device_mutex.
void kx7350_debug_dump(per_device* pdev, uint32_t per_open_index);
