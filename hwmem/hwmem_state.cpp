// The 4-bit counters of buffer_record.state.
#include "hwmem/hwmem_state.h"

#include "include/kx7350_ioctl.h"

int kx7350_hwmem_counter_raise(buffer_record* record, kx7350_hwmem_field field) {
    // At the mask (15 for 4-bit fields) a step up would wrap to 0.
    if (kx7350_hwmem_get(record, field) == field.mask) return KX7350_DR_ERR_LIMIT;
    kx7350_hwmem_step_up(record, field);
    return KX7350_DR_OK;
}

void kx7350_hwmem_counter_lower(buffer_record* record, kx7350_hwmem_field field) {
    // A step down from 0 would wrap to the maximum.
    if (kx7350_hwmem_get(record, field) != 0) kx7350_hwmem_step_down(record, field);
}
