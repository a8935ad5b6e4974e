// The dump switch.
#include "debug/debug_dump.h"

#include "core/records.h"
#include "debug/cqueue_dump.h"
#include "debug/pci_dump.h"
#include "debug/state_dumps.h"

// The switch writes no line of its own but the lock check's.
KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

void kx7350_debug_dump(per_device* pdev, uint32_t per_open_index) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    const uint32_t selected = kx7350_host()->debug_render_dump & 0xFF;
    // Each selected dump runs in this order; its result is not looked at.
    if (selected & KX7350_DUMP_RENDER_QUEUE) kx7350_debug_dump_cqueue(pdev, per_open_index, KX7350_DUMP_CQUEUE_RENDER);
    if (selected & KX7350_DUMP_DMA_QUEUES) {
        kx7350_debug_dump_cqueue(pdev, per_open_index, KX7350_DUMP_CQUEUE_LOAD);
        kx7350_debug_dump_cqueue(pdev, per_open_index, KX7350_DUMP_CQUEUE_UNLOAD);
    }
    if (selected & KX7350_DUMP_SW) kx7350_debug_dump_sw(pdev, per_open_index);
    if (selected & KX7350_DUMP_HW) kx7350_debug_dump_hw(pdev, per_open_index);
    if (selected & KX7350_DUMP_PCI_STATUS) kx7350_debug_dump_PCI(pdev, per_open_index, KX7350_DUMP_PCI_STATUS);
    if (selected & KX7350_DUMP_PCI_CONFIG) kx7350_debug_dump_PCI(pdev, per_open_index, KX7350_DUMP_PCI_CONFIG);
}
