// Board memory at the resets of the board.
#include "hwmem/hwmem_reset.h"

#include "core/records.h"
#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_held.h"
#include "hwmem/hwmem_portal.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

void kx7350_hwmem_release_held_regions(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    kx7350_hwmem_damage_hold_release(pdev);
    for (buffer_info& slot : pdev->hwmem.buffer_info) {
        // Only in-use slots the driver itself holds (KX7350_PRIVATE_OPEN) with a record are
        // released.
        if (!slot.in_use || !slot.buffer_record || slot.per_open_index != KX7350_PRIVATE_OPEN) continue;
        // A region a portal still shows is skipped; the unmap of its last mapping releases it.
        if (kx7350_hwmem_get(slot.buffer_record, KX7350_HWMEM_MAP_COUNT) != 0) continue;
        kx7350_hwmem_driver_release(pdev, &slot);
    }
}

void kx7350_hwmem_fill_reset_steps(kx7350_reset_steps* steps) {
    // Only these two steps are set; other members of steps are left as they were.
    steps->hwmem_release_held_regions = kx7350_hwmem_release_held_regions;
    steps->portals_restore = kx7350_portals_restore;
}
