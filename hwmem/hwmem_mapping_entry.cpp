/*
 * Hands out and checks the board's mapping entries. Take gives the first entry not in use and
 * release clears its flag. kx7350_map_id_check turns a client's map ID back into its entry, and
 * kx7350_map_port_check turns that entry into its port, so the port check comes second. Both write
 * refusals under the caller's log site and answer nullptr with *status set.
 */
#include "hwmem/hwmem_mapping_entry.h"

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

// Lowest free entry first; the flag is set under per_device_mutex, so two requests cannot take the
// same entry.
mapping_data_structure* kx7350_mapping_entry_take(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    for (mapping_data_structure& entry : pdev->mapping_data_structure) {
        if (!entry.in_use) {
            entry.in_use = 1;
            return &entry;
        }
    }
    return nullptr;
}

// Only in_use is cleared and map_id stays, so a stale ID still matches the entry and is refused by
// the in-use test.
void kx7350_mapping_entry_release(mapping_data_structure* entry) { entry->in_use = 0; }

mapping_data_structure* kx7350_map_id_check(const kx7350_log_site& site, per_device* pdev, uint32_t per_open_index,
                                            uint32_t map_id, uint8_t kind, int* status) {
    // Written, like the routine's own lines, under the caller's name and module.
    kx7350_mutex_require(site, KX7350_LOCK_SITE, kx7350_find_per_open(pdev, per_open_index), &pdev->per_device_mutex);
    // The low byte picks the entry before anything is checked; the entry's stored ID must then
    // equal the asked one in full.
    mapping_data_structure* entry = &pdev->mapping_data_structure[map_id & 0xFF];
    const bool logged = kx7350_log_enabled(site.shift, LOG_ERROR);
    if (map_id == KX7350_MAP_ID_NONE || entry->map_id != map_id) {
        if (logged) kx7350_log_emit(site, LOG_ERROR, "Mapping ID 0x%08X invalid\n", map_id);
        *status = KX7350_DR_ERR_BAD_ID;
        return nullptr;
    }
    if (!entry->in_use) {
        if (logged) kx7350_log_emit(site, LOG_ERROR, "Map ID 0x%08X is not in use.\n", map_id);
        *status = KX7350_DR_ERR_BAD_ID;
        return nullptr;
    }
    // Since the stored ID equals the asked one, the open and board fields tested here are the ones
    // the ID was built with.
    if (kx7350_id_open(map_id) != per_open_index) {
        if (logged) kx7350_log_emit(site, LOG_ERROR, "Map ID 0x%08X is not owned by this process.\n", map_id);
        *status = KX7350_DR_ERR_PERMISSION;
        return nullptr;
    }
    if (kx7350_id_board(map_id) != pdev->per_device_index) {
        if (logged)
            kx7350_log_emit(site, LOG_ERROR, "Map ID 0x%08X is not owned by device index = %d\n", map_id,
                            static_cast<int>(pdev->per_device_index));
        *status = KX7350_DR_ERR_PERMISSION;
        return nullptr;
    }
    if (entry->kind != kind) {
        if (logged)
            kx7350_log_emit(site, LOG_ERROR, "Map ID 0x%08X is for host %s address space\n", map_id,
                            entry->kind == KX7350_MAPPING_KIND_HW ? "HW" : "KERNEL");
        *status = KX7350_DR_ERR_WRONG_SPACE;
        return nullptr;
    }
    return entry;
}

port_record* kx7350_map_port_check(const kx7350_log_site& site, per_device* pdev, const mapping_data_structure* entry,
                                   int* status) {
    const bool logged = kx7350_log_enabled(site.shift, LOG_ERROR);
    // A port number beyond the board's ports names no port either.
    if (entry->port == KX7350_HWMEM_NOT_MAPPED_PORT || entry->port >= KX7350_MAX_PORTS) {
        if (logged) kx7350_log_emit(site, LOG_ERROR, "Map Port ID 0x%08X invalid\n", static_cast<uint32_t>(entry->port));
        *status = KX7350_DR_ERR_BAD_ID;
        return nullptr;
    }
    port_record* port = &pdev->port_record[entry->port];
    if (!port->in_use) {
        if (logged)
            kx7350_log_emit(site, LOG_ERROR, "Map Port ID 0x%08X is not in use.\n", static_cast<uint32_t>(entry->port));
        *status = KX7350_DR_ERR_BAD_ID;
        return nullptr;
    }
    return port;
}
