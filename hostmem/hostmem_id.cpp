/*
 * Checks a host buffer ID against the driver-wide table and reports a refusal under the caller's
 * log site.
 */
#include "hostmem/hostmem_id.h"

#include "core/records.h"

int kx7350_hostmem_id_check(const kx7350_log_site& site, uint32_t id, hostmem_buffer_record** record) {
    // Reported for the open the caller's lines name, on the board they name.
    kx7350_mutex_require(site, KX7350_LOCK_SITE, kx7350_find_per_open(site.device, site.open),
                         &kx7350_host()->per_host_mutex);
    // The ID's low byte selects one of the 256 slots. Comparing the whole ID then refuses none, as
    // well as IDs whose owner bits differ from the record's.
    hostmem_buffer_record* slot = &kx7350_host()->hostmem_buffer_record[id & 0xFF];
    const bool logged = kx7350_log_enabled(site.shift, LOG_ERROR);
    if (id == KX7350_HOST_BUFFER_ID_NONE || slot->id != id) {
        if (logged) kx7350_log_emit(site, LOG_ERROR, "Hostmem buffer ID 0x%08X invalid\n", id);
        return KX7350_DR_ERR_BAD_ID;
    }
    if (kx7350_hostmem_field(slot->state, KX7350_HOSTMEM_IN_USE_SHIFT) == 0) {
        if (logged) kx7350_log_emit(site, LOG_ERROR, "Hostmem buffer ID 0x%08X is not in use.\n", id);
        return KX7350_DR_ERR_BAD_ID;
    }
    *record = slot;
    return KX7350_DR_OK;
}
