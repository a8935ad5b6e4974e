#include "hwmem/hwmem_mapping_entry.h"

#include "core/records.h"

mapping_data_structure* kx7350_mapping_entry_take(per_device* pdev) {
    for (mapping_data_structure& entry : pdev->mapping_data_structure) {
        if (!entry.in_use) {
            entry.in_use = 1;
            return &entry;
        }
    }
    return nullptr;
}

void kx7350_mapping_entry_release(mapping_data_structure* entry) { entry->in_use = 0; }
