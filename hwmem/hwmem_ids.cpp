// Buffer identifiers, the descriptor write-back and the buffer checks.
#include "hwmem/hwmem_ids.h"

#include "core/records.h"
#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// Identifier layout: the board number in the top four bits, the generation in bits 8 to 27, and
// the slot in the low eight bits.
constexpr uint32_t kBoardShift = 28;
constexpr uint32_t kGenerationShift = 8;
constexpr uint32_t kSlotMask = 0xFF;
constexpr uint32_t kElementCodeMask = 0xF;  // of array_dim_reg

}  // namespace

uint32_t kx7350_hwmem_buffer_id_create(per_device* pdev, uint32_t per_open_index, uint32_t slot) {
    // The generation is advanced before use, and at the limit it starts again at 1.
    pdev->buffer_id_generation += 1;
    if (pdev->buffer_id_generation >= KX7350_BUFFER_ID_GENERATION_LIMIT) {
        KX7350_LOG(LOG_INFO, "buffer ID wrap !\n");
        pdev->buffer_id_generation = 1;
    }
    // For example, board 2, generation 5 and slot 0x11 give 0x20000511.
    return pdev->per_device_index << kBoardShift | pdev->buffer_id_generation << kGenerationShift | slot;
}

void kx7350_hwmem_descriptor_from_record(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                                         buffer_descriptor* descriptor) {
    (void)pdev;
    (void)per_open_index;
    descriptor->dimension = record->dimension;
    descriptor->element_size = record->actual_element_size;
    // The stored extents are minus one, so a stored 63 reads back as 64.
    descriptor->buffer_size.width = static_cast<int32_t>(record->array_size_reg[0] + 1);
    descriptor->buffer_size.height = static_cast<int32_t>(record->array_size_reg[1] + 1);
    descriptor->buffer_size.depth = static_cast<int32_t>(record->array_size_reg[2] + 1);
    // A one-dimensional array of wider elements is described to the board in bytes.
    if ((record->array_dim_reg & kElementCodeMask) != record->actual_element_size)
        descriptor->buffer_size.width /= record->actual_element_size + 1;
}

// The status is set to 7 first, so every early return reports a bad identifier without setting it
// again.
buffer_info* kx7350_hwmem_id_validate(const kx7350_log_site& site, per_device* pdev, uint32_t id, int* status) {
    *status = KX7350_DR_ERR_BAD_ID;
    if (id == KX7350_BUFFER_ID_NONE) {
        KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "Buffer ID 0x%08X invalid ID\n", id);
        return nullptr;
    }
    // The top four bits must match this board, so an identifier from another board is refused
    // before any slot is indexed.
    if (id >> kBoardShift != pdev->per_device_index) {
        KX7350_HWMEM_SITE_LOG(site, LOG_TRACE, "Buffer ID 0x%08X is not for this board\n", id);
        return nullptr;
    }
    buffer_info* slot = &pdev->hwmem.buffer_info[id & kSlotMask];
    // An identifier from an earlier generation of the same slot fails here, because the slot now
    // holds a newer one.
    if (slot->id != id) {
        KX7350_HWMEM_SITE_LOG(site, LOG_TRACE, "Buffer ID 0x%08X not valid now\n", id);
        return nullptr;
    }
    // A slot an allocation has reserved and not yet filled holds the identifier of its last buffer
    // and no record (the allocation may let the board go while it compacts).
    if (!slot->in_use || !slot->buffer_record) {
        KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "Buffer ID 0x%08X is not in use.\n", id);
        return nullptr;
    }
    *status = KX7350_DR_OK;
    return slot;
}

int kx7350_hwmem_attach_check(const kx7350_log_site& site, const buffer_info* slot, uint32_t open) {
    // The driver's own open always passes; any other open needs a non-zero lock count on this
    // record.
    if (open == KX7350_PRIVATE_OPEN || slot->buffer_record->lock_per_open[open] != 0) return KX7350_DR_OK;
    KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "Process %d has not attached to Buffer ID %08Xh.\n", open, slot->id);
    return KX7350_DR_ERR_NOT_PRESENT;
}

int kx7350_hwmem_permission_check(const kx7350_log_site& site, const buffer_info* slot, uint32_t open,
                                  uint32_t rights) {
    // Every bit of rights must be shared. For example, rights 6 against a share of 5 leaves 4, so
    // the check fails unless the open is the owner.
    if ((slot->buffer_record->permission_share & rights) == rights || open == slot->per_open_index)
        return KX7350_DR_OK;
    KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "Process %d does not have permission %Xh to operate on Buffer ID %08Xh.\n", open,
                    rights, slot->id);
    return KX7350_DR_ERR_PERMISSION;
}

int kx7350_hwmem_map_access_check(const kx7350_log_site& site, const buffer_info* slot, uint32_t open,
                                  uint32_t rights) {
    const buffer_record* record = slot->buffer_record;
    // The same all-bits rule is applied to the access of the current mapping, and the open that
    // made the mapping always passes.
    if ((record->map_access & rights) == rights || open == record->map_process) return KX7350_DR_OK;
    KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "Process %d can not access Buffer ID %08Xh with permissions %Xh\n", open, slot->id,
                    rights);
    KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "due to map access %Xh by process %d.\n", record->map_access,
                    record->map_process);
    return KX7350_DR_ERR_PERMISSION;
}

int kx7350_hwmem_damage_check(const kx7350_log_site& site, const buffer_info* slot) {
    // Only the DAMAGED bit fails the check; an unconfirmed move or a driver hold on its own
    // passes.
    if ((slot->buffer_record->damage & KX7350_HWMEM_DAMAGED) == 0) return KX7350_DR_OK;
    KX7350_HWMEM_SITE_LOG(site, LOG_ERROR, "Buffer ID %08Xh is damaged: a move of its contents did not complete.\n",
                          slot->id);
    return KX7350_DR_ERR_HW_HANG;
}
