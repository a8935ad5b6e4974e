/*
 * Writes one host buffer record to the trace, one field per line, under the caller's level and
 * module shift. The state word is read once and each of its six 4-bit fields is shown on its own
 * line, with the memory type as CONTIG or Normal. When a bus-address list exists, its count is
 * printed along with no more than its first ten addresses. The rights go through the shared
 * permission dumper.
 */
#include "hostmem/hostmem_dump.h"

#include "core/dki_bus_addr.h"
#include "core/low32.h"
#include "hwmem/hwmem_dump.h"

namespace {

// This cap keeps a long bus-address list down to a few trace lines.
constexpr uint32_t KX7350_DUMP_SG_ENTRIES = 10;

}  // namespace

void kx7350_dump_hostmem_buffer_record(per_device* pdev, uint32_t per_open_index, const hostmem_buffer_record* record,
                                       uint32_t level, uint32_t shift) {
    KX7350_DUMP_LOG(level, shift, "hostmem_buffer_record\n");
    if (!record) {
        KX7350_DUMP_LOG(level, shift, "NULL\n");
        return;
    }
    // State is copied once, so every field shown comes from the same value.
    const uint32_t state = record->state;
    KX7350_DUMP_LOG(level, shift, "\tuva              = 0X%08lX\n", static_cast<unsigned long>(record->uva));
    // Pointers are shown by their low 32 bits only.
    KX7350_DUMP_LOG(level, shift, "\tba               = 0X%08X\n", kx7350_low32(record->ba));
    if (record->ba) {
        const sg_list* list = record->ba;
        KX7350_DUMP_LOG(level, shift, "\t    sg_count         = %d\n", static_cast<int>(list->sg_count));
        // Example: an sg_count of 3 prints 3 lines; an sg_count of 40 prints 10.
        const uint32_t shown = list->sg_count < KX7350_DUMP_SG_ENTRIES ? list->sg_count : KX7350_DUMP_SG_ENTRIES;
        for (uint32_t i = 0; i < shown; ++i) {
            const uint64_t address = list->entry[i].pci_address;
            // The 64-bit address is printed as two 32-bit halves, high first, so each %08X
            // receives a 32-bit value.
            KX7350_DUMP_LOG(level, shift, "\t %2d pci_address      = %08X : %08Xh\n", static_cast<int>(i),
                            static_cast<uint32_t>(address >> 32), static_cast<uint32_t>(address));
        }
    }
    KX7350_DUMP_LOG(level, shift, "\tkva              = 0X%08X\n", kx7350_low32(record->kva));
    KX7350_DUMP_LOG(level, shift, "\tkva_extra        = 0X%08X\n", kx7350_low32(record->kva_extra));
    KX7350_DUMP_LOG(level, shift, "\tstate:\n");
    KX7350_DUMP_LOG(level, shift, "\t    in_use           = %2d\n", kx7350_hostmem_field(state, KX7350_HOSTMEM_IN_USE_SHIFT));
    KX7350_DUMP_LOG(level, shift, "\t    need_to_free     = %2d\n",
                    kx7350_hostmem_field(state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT));
    KX7350_DUMP_LOG(level, shift, "\t    map_count        = %2d\n",
                    kx7350_hostmem_field(state, KX7350_HOSTMEM_MAP_COUNT_SHIFT));
    KX7350_DUMP_LOG(level, shift, "\t    load_count       = %2d\n",
                    kx7350_hostmem_field(state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT));
    KX7350_DUMP_LOG(level, shift, "\t    unload_count     = %2d\n",
                    kx7350_hostmem_field(state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT));
    const bool contiguous =
        kx7350_hostmem_field(state, KX7350_HOSTMEM_KMEMTYPE_SHIFT) == KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS;
    KX7350_DUMP_LOG(level, shift, "\t    kmemtype         = %s\n", contiguous ? "CONTIG" : "Normal");
    KX7350_DUMP_LOG(level, shift, "\tid               = 0X%08X\n", record->id);
    KX7350_DUMP_LOG(level, shift, "\tindex            = %6d\n", record->index);
    KX7350_DUMP_LOG(level, shift, "\tper_open_index   = %6d\n", static_cast<int>(record->per_open_index));
    KX7350_DUMP_LOG(level, shift, "\tper_device_index = %6d\n", static_cast<int>(record->per_device_index));
    KX7350_DUMP_LOG(level, shift, "\tsize             = %6d\n", static_cast<int>(record->size));
    kx7350_dump_permission(pdev, per_open_index, record->permission_share, "hostmem_buffer_record->permission_share",
                           level, shift);
}
