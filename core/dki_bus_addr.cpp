/*
 * Describes a range of host memory as runs of bus addresses for the board. It walks the range one
 * page piece at a time and asks the system for each piece's physical address. When merging is
 * allowed, a piece that continues the previous run grows that run. The finished list goes to the
 * record's ba field. A range marked contiguous must come out as one run; a locked-pages range may
 * have one run per page it touches.
 */
#include "core/dki_bus_addr.h"

#include <cstring>

#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

constexpr uintptr_t kPage = 4096;

}  // namespace

uint32_t kx7350_dki_build_bus_addr(per_device* pdev, uint32_t per_open_index, hostmem_buffer_record* record) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    auto kva = reinterpret_cast<uintptr_t>(record->kva);
    uint32_t size = record->size;
    // Cleared first, so every early return leaves the record with no list.
    record->ba = nullptr;

    bool contiguous = kx7350_hostmem_field(record->state, KX7350_HOSTMEM_KMEMTYPE_SHIFT) ==
                      KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS;
    uint32_t capacity;
    bool merge;
    if (contiguous) {
        capacity = 2;
        merge = true;
    } else {
        if (!record->kva_extra) {
            KX7350_LOG(LOG_ERROR, "Attempted to MmGetPhysicalAddress on a non-locked address. Unsafe\n");
            // Unlocked pages may move under the board: no list.
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return 0;
        }
        // Counts the pages the range touches. For kva 0x1F00 and size 0x300, the rounded end
        // 0x3000 less the start page 0x1000 gives 2.
        capacity = static_cast<uint32_t>((((kva + size + kPage - 1) & ~(kPage - 1)) - (kva & ~(kPage - 1))) / kPage);
        // Adjacent pages merge into one run only when early_revision is 0; otherwise each page
        // piece stays its own entry.
        merge = pdev->early_revision == 0;
    }
    KX7350_LOG(LOG_DETAIL, "kva = 0x%08X, size = 0x%08X, pages %d\n", static_cast<uint32_t>(kva), size,
               static_cast<int>(capacity));
    if (size == 0) {
        KX7350_LOG(LOG_ERROR, "empty range, no list built\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return 0;
    }

    auto* list = static_cast<sg_list*>(
        ExAllocatePoolWithTag(PagedPool, (std::size_t{capacity} + 2) * sizeof(sg_entry), KX7350_SG_LIST_TAG));
    if (!list) {
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return 0;
    }
    list->capacity = capacity;
    list->sg_count = 0;

    uint32_t count = 0;
    uintptr_t end = kva + size;
    for (uintptr_t current = kva; current < end;) {
        uint64_t physical = static_cast<uint64_t>(MmGetPhysicalAddress(reinterpret_cast<void*>(current)).QuadPart);
        // A piece runs to the next page boundary or to the range end. With kva 0x1F00 and size
        // 0x300, the pieces are 0x100 and 0x200 bytes.
        uintptr_t piece_end = (current + kPage) & ~(kPage - 1);
        if (piece_end > end) piece_end = end;
        auto bytes = static_cast<uint32_t>(piece_end - current);
        sg_entry* last = count ? &list->entry[count - 1] : nullptr;
        // A run grows only when the new piece's physical address is exactly where the last run
        // ends.
        if (last && merge && physical == last->pci_address + last->length) {
            last->length += bytes;
        } else {
            if (last) KX7350_LOG(LOG_DETAIL, "phys %08Xh, size %08Xh\n", static_cast<uint32_t>(last->pci_address), last->length);
            // A range marked contiguous is one run, or the board would be sent past its end.
            if (count == (contiguous ? 1 : capacity)) {
                KX7350_LOG(LOG_ERROR, "kva 0x%08X is not physically contiguous\n", static_cast<uint32_t>(current));
                ExFreePool(list);
                KX7350_LOG(LOG_TRACE, "EXIT\n");
                return 0;
            }
            list->entry[count++] = sg_entry{physical, bytes, 0};
        }
        current = piece_end;
    }
    KX7350_LOG(LOG_DETAIL, "phys %08Xh, size %08Xh\n", static_cast<uint32_t>(list->entry[count - 1].pci_address),
               list->entry[count - 1].length);
    list->sg_count = count;
    std::memset(&list->entry[count], 0, sizeof(sg_entry));
    record->ba = list;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return count;
}
