// Board memory after a full reset of the board.
#include "hwmem/hwmem_reset.h"

#include "core/records.h"
#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_held.h"
#include "hwmem/hwmem_state.h"

void kx7350_hwmem_reset_release(per_device* pdev) {
    kx7350_hwmem_damage_hold_release(pdev);
    for (buffer_info& slot : pdev->hwmem.buffer_info) {
        if (!slot.in_use || !slot.buffer_record || slot.per_open_index != KX7350_PRIVATE_OPEN) continue;
        if (kx7350_hwmem_get(slot.buffer_record, KX7350_HWMEM_MAP_COUNT) != 0) continue;
        kx7350_hwmem_driver_release(pdev, &slot);
    }
}
