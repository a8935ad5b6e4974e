// Buffer map: the request and its routine.
#include "hwmem/hwmem_map.h"

#include "core/dki_map.h"
#include "core/records.h"
#include "hwmem/hwmem_addressing.h"
#include "hwmem/hwmem_ids.h"
#include "hwmem/hwmem_map_check.h"
#include "hwmem/hwmem_mapping_entry.h"
#include "hwmem/hwmem_portal.h"
#include "hwmem/hwmem_request.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// The access_share bit that allows sharing: a buffer already mapped is mapped again only when both
// the held access and the request carry it.
constexpr uint32_t kShare = 4;

bool events_pending(const per_device* pdev, uint32_t event_class) {
    return pdev->event_table[event_class].oldest != pdev->event_table[event_class].next;
}

// Only odd values below 8 pass: bit 0 is required, the bits of 2 and kShare are optional.
bool access_share_valid(uint32_t access_share) {
    return access_share == 1 || access_share == 3 || access_share == 5 || access_share == 7;
}

// What a mapping holds of its buffer and of the board's list of live mappings; taken before
// per_device_mutex is let go for the view, so that requests running meanwhile see the buffer
// mapped and unmovable and cannot take the slot.
void hold_mapping(buffer_record* record, uint32_t* slot, uint32_t map_id, uint32_t access_share, uint32_t open,
                  uint8_t port) {
    *slot = map_id;
    // Only the first mapping sets access, owning open and port; later mappings, which the share
    // test makes equal in access, leave them as the first set them.
    if (kx7350_hwmem_get(record, KX7350_HWMEM_MAP_COUNT) == 0) {
        record->map_access = static_cast<uint8_t>(access_share);
        record->map_process = static_cast<uint8_t>(open);
        record->map_port = port;
    }
    // At most three live mappings per board: the 4-bit count cannot be full.
    kx7350_hwmem_counter_raise(record, KX7350_HWMEM_MAP_COUNT);
    // Clearing CAN_COMPACT is what keeps the buffer unmovable while any view of it lives.
    kx7350_hwmem_set(record, KX7350_HWMEM_CAN_COMPACT, 0);
}

// The tests that run before anything is taken: 0 with the buffer's slot, or the refusal.
int map_checks(per_device* pdev, uint32_t per_open_index, const Kx7350_dr_buffer_map* request, buffer_info** out,
               uint32_t* size, uint32_t** hw_slot) {
    const hw_mapping& window = pdev->hw_mapping;
    // A zero bus address means the memory window has no PCI space, so no portal can be placed in
    // it.
    if (window.memory_bus == 0) {
        KX7350_LOG(LOG_ERROR, "BAR0 was not mapped by the system\n");
        return KX7350_DR_ERR_NO_PCI_SPACE;
    }
    int status;
    buffer_info* slot = KX7350_HWMEM_ID_VALIDATE(pdev, request->buffer_id, &status);
    if (!slot) return status;
    if ((status = KX7350_HWMEM_ATTACH_CHECK(slot, per_open_index)) != KX7350_DR_OK) return status;
    if ((status = KX7350_HWMEM_PERMISSION_CHECK(slot, per_open_index, KX7350_RIGHTS_MAP)) != KX7350_DR_OK)
        return status;
    if ((status = KX7350_HWMEM_MAP_ACCESS_CHECK(slot, per_open_index, KX7350_RIGHTS_MAP)) != KX7350_DR_OK)
        return status;
    if ((status = KX7350_HWMEM_DAMAGE_CHECK(slot)) != KX7350_DR_OK) return status;
    const buffer_record* record = slot->buffer_record;
    if (kx7350_hwmem_in_motion(record)) {
        // A compaction's copy into its new place is not confirmed yet: a view would show it half-way.
        KX7350_LOG(LOG_ERROR, "Buffer ID %08Xh is being moved, try again.\n", request->buffer_id);
        return KX7350_DR_ERR_EVENT_BUSY;
    }
    const uint32_t access_share = request->access_share;
    // Besides refusing, the argument checks yield the range's byte count in size; they run before
    // access_share is validated, so a bad value can first be refused as the narrow-element
    // erratum.
    status = kx7350_hwmem_map_arg_check(pdev, per_open_index, size, access_share, request, record);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "kx7350_hwmem_map_arg_check() failed\n");
        return status;
    }
    if (!access_share_valid(access_share)) {
        KX7350_LOG(LOG_ERROR, "access_share param not valid (%Xh).\n", access_share);
        return KX7350_DR_ERR_BAD_ARG;
    }
    // Held 7 and asked 7 passes; held 3 (no share bit), or held 7 and asked 5, is refused with
    // KX7350_DR_ERR_PERMISSION.
    if (kx7350_hwmem_get(record, KX7350_HWMEM_MAP_COUNT) != 0 &&
        !((record->map_access & kShare) && (access_share & kShare) && record->map_access == access_share)) {
        KX7350_LOG(LOG_ERROR, "Process %d does not have permission %Xh to share mapping.\n", per_open_index,
                   access_share);
        return KX7350_DR_ERR_PERMISSION;
    }
    // A transfer that has taken the board may sleep for room before its first chunk or between
    // chunks with no event pending yet: it counts as active from then on.
    if (events_pending(pdev, KX7350_EVENT_CLASS_LOAD) || events_pending(pdev, KX7350_EVENT_CLASS_UNLOAD) ||
        pdev->transfers_building) {
        KX7350_LOG(LOG_ERROR, "DMA is active.  HW mapping-portals are not allowed.\n");
        return KX7350_DR_ERR_DMA_PORTAL_CONFLICT;
    }
    *hw_slot = nullptr;
    // This only points at the first free slot of the board's hw_map_ids; hold_mapping writes it
    // later, so any refusal before then leaves the slot free.
    for (uint32_t i = 0; i < KX7350_MAX_HW_MAPPINGS && !*hw_slot; ++i)
        if (pdev->hwmem.hw_map_ids[i] == KX7350_MAP_ID_NONE) *hw_slot = &pdev->hwmem.hw_map_ids[i];
    if (!*hw_slot) {
        KX7350_LOG(LOG_ERROR, "Maximum of %d HW mappings per process\n", KX7350_MAX_HW_MAPPINGS);
        return KX7350_DR_ERR_TOO_MANY_MAPPINGS;
    }
    *out = slot;
    return KX7350_DR_OK;
}

}  // namespace

// Only when the count reaches zero does the buffer become movable again and its access, port and
// owning open return to the unmapped values, so the next map may choose any access.
void kx7350_hwmem_mapping_drop(buffer_record* record) {
    kx7350_hwmem_counter_lower(record, KX7350_HWMEM_MAP_COUNT);
    if (kx7350_hwmem_get(record, KX7350_HWMEM_MAP_COUNT) != 0) return;
    kx7350_hwmem_set(record, KX7350_HWMEM_CAN_COMPACT, 1);
    record->map_access = KX7350_HWMEM_NOT_MAPPED_ACCESS;
    record->map_port = KX7350_HWMEM_NOT_MAPPED_PORT;
    record->map_process = KX7350_PRIVATE_OPEN;
}

int kx7350_hwmem_buffer_map(per_device* pdev, uint32_t per_open_index, Kx7350_dr_buffer_map* request) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // Cleared first so every failure path hands back map_id all ones and uva 0.
    request->map_id = KX7350_MAP_ID_NONE;
    request->uva = 0;
    buffer_info* slot = nullptr;
    uint32_t size = 0;
    uint32_t* hw_slot = nullptr;
    int status = map_checks(pdev, per_open_index, request, &slot, &size, &hw_slot);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    mapping_data_structure* entry = kx7350_mapping_entry_take(pdev);
    if (!entry) {
        KX7350_LOG(LOG_ERROR, "Maximum of %d mapping data structures allocated\n", KX7350_MAX_MAPPINGS);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_TABLE_FULL;
    }
    // Small ranges are widened to KX7350_MIN_MAPPING_BYTES before a portal is sized for them.
    if (size < KX7350_MIN_MAPPING_BYTES) size = KX7350_MIN_MAPPING_BYTES;
    buffer_record* record = slot->buffer_record;
    port_record* port = nullptr;
    status = kx7350_hwmem_portal_alloc(pdev, per_open_index, record, size, &port);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "kx7350_hwmem_portal_alloc() failed\n");
        kx7350_mapping_entry_release(entry);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    // Programs the port's registers for the requested range with the client's element size and
    // alignment.
    status = kx7350_build_addressing_mode(pdev, per_open_index, &port->regs, record, &request->range, 0, 0,
                                          static_cast<int32_t>(request->host_element_size),
                                          static_cast<int32_t>(request->host_alignment));
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "kx7350_build_addressing_mode() failed\n");
        // Each failure from here on gives back, newest first, what was taken before it: the port,
        // then the entry.
        kx7350_hwmem_portal_free(pdev, per_open_index, port);
        kx7350_mapping_entry_release(entry);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    entry->kind = KX7350_MAPPING_KIND_HW;
    entry->buffer_id = request->buffer_id;
    // Board index from bit 28, open from bit 24, entry index in the low byte: board 1, open 2,
    // entry 5 give 0x12000005. kx7350_map_id_check finds the entry again by that low byte.
    entry->map_id = pdev->per_device_index << 28 | per_open_index << 24 | entry->index;
    entry->port = static_cast<uint8_t>(port->port_id & 0xFF);
    port->map_id = entry->map_id;
    kx7350_portal_setup(pdev, per_open_index, port);
    pdev->hw_map_count += 1;
    // Read before hold_mapping raises the count, so it records whether this request is the one
    // that set the buffer's access, owner and port.
    const bool first_mapping = kx7350_hwmem_get(record, KX7350_HWMEM_MAP_COUNT) == 0;
    hold_mapping(record, hw_slot, entry->map_id, request->access_share, per_open_index,
                 static_cast<uint8_t>(port->index));

    per_open* po = kx7350_find_per_open(pdev, per_open_index);
    // per_device_mutex is let go before per_open_mutex is taken for the view and taken back after
    // that is let go, so the two are never held together here; other requests may run in the gap.
    MUTEX_EXIT(po, pdev->per_device_mutex);
    MUTEX_ENTER(po, po->per_open_mutex);
    status = KX7350_DKI_BUFFER_MAP(pdev, per_open_index, entry);
    MUTEX_EXIT(po, po->per_open_mutex);
    MUTEX_ENTER(po, pdev->per_device_mutex);

    // Undo runs in reverse order of taking: map count, slot, the buffer's mapping hold, then
    // portal, port and entry.
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "KX7350_DKI_BUFFER_MAP failed\n");
        pdev->hw_map_count -= 1;
        *hw_slot = KX7350_MAP_ID_NONE;
        kx7350_hwmem_mapping_drop(record);
        if (first_mapping && kx7350_hwmem_get(record, KX7350_HWMEM_MAP_COUNT) != 0) {
            // Opens shared the buffer in the gap; none of their mappings found it unmapped, so
            // none of them is its first mapper, and they keep the access they share.
            record->map_process = KX7350_PRIVATE_OPEN;
            record->map_port = KX7350_HWMEM_NOT_MAPPED_PORT;
        }
        kx7350_portal_close(pdev, per_open_index, port);
        kx7350_hwmem_portal_free(pdev, per_open_index, port);
        kx7350_mapping_entry_release(entry);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    request->map_id = entry->map_id;
    request->uva = entry->uva;
    // The answered size is the port's, not the range's byte count.
    request->size = port->size;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_ioctl_buffer_map(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    Kx7350_dr_buffer_map record;
    const int begun = KX7350_HWMEM_REQUEST_BEGIN(pdev, user, &record, "Kx7350_dr_buffer_map");
    // A copy fault returns at once; any other refusal from KX7350_HWMEM_REQUEST_BEGIN skips the
    // map but still goes through KX7350_HWMEM_REQUEST_END.
    if (begun == KX7350_DR_ERR_COPY_FAULT) return begun;
    if (begun == KX7350_DR_OK) {
        record.map_id = KX7350_MAP_ID_NONE;
        record.status = kx7350_hwmem_buffer_map(pdev, per_open_index, &record);
        KX7350_LOG(LOG_DETAIL, "Mapping buffer ID 0x%08X, MAP ID ID 0x%08X\n", record.buffer_id, record.map_id);
    }
    return KX7350_HWMEM_REQUEST_END(pdev, user, &record);
}
