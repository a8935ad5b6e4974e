// The dump switch.
#include "debug/debug_dump.h"

#include "core/records.h"

void kx7350_debug_dump(per_device* pdev, uint32_t per_open_index) {
    const uint32_t selected = kx7350_host()->debug_render_dump & 0xFF;
    // Each selected dump runs here once the diagnostics exist, in this order, with pdev
    // and per_open_index, its result not looked at:
    //   KX7350_DUMP_RENDER_QUEUE: kx7350_debug_dump_cqueue of class 1;
    //   KX7350_DUMP_DMA_QUEUES:   kx7350_debug_dump_cqueue of class 0, then of class 2;
    //   KX7350_DUMP_SW:           kx7350_debug_dump_sw;
    //   KX7350_DUMP_HW:           kx7350_debug_dump_hw;
    //   KX7350_DUMP_PCI_STATUS:   kx7350_debug_dump_PCI in mode 16;
    //   KX7350_DUMP_PCI_CONFIG:   kx7350_debug_dump_PCI in mode 32.
    (void)pdev;
    (void)per_open_index;
    (void)selected;
}
