// Region release, purge and the freeing of stale buffers.
#include "hwmem/hwmem_purge.h"

#include "core/records.h"
#include "hwmem/hwmem_place.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_state.h"
#include "hwmem/hwmem_dump.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

int kx7350_hwmem_free(per_device* pdev, uint32_t per_open_index, buffer_record* record) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hwmem_record* hwmem = &pdev->hwmem;
    kx7350_hwmem_buffer_id_release(pdev, record);
    record->buffer_info_index = -1;

    // Upward first, so that a buffer between two free regions leaves the lower one covering all three.
    buffer_record* next = record->link.next;
    if (record != kx7350_hwmem_last_region(pdev) && !kx7350_hwmem_is_buffer(next)) {
        if (hwmem->next_buffer == next) hwmem->next_buffer = record;
        record->size += next->size;
        kx7350_hwmem_region_retire(pdev, next);
    }
    buffer_record* prev = record->link.prev;
    if (record != hwmem->buffer_list && !kx7350_hwmem_is_buffer(prev)) {
        if (hwmem->next_buffer == record) hwmem->next_buffer = prev;
        prev->size += record->size;
        kx7350_hwmem_region_retire(pdev, record);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_hwmem_purge(per_device* pdev, uint32_t per_open_index, uint32_t size_needed, uint32_t alignment) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hwmem_record* hwmem = &pdev->hwmem;
    if (alignment < KX7350_HWMEM_MIN_ALIGNMENT) alignment = KX7350_HWMEM_MIN_ALIGNMENT;
    KX7350_LOG(LOG_INFO, "size_needed = 0x%08X alignment = 0x%08X)\n", size_needed, alignment);
    const uint32_t mask = alignment - 1;
    const bool upward = uint64_t{size_needed} + mask >= KX7350_HWMEM_LARGE_REQUEST;
    buffer_record* const start = upward ? hwmem->buffer_list : kx7350_hwmem_last_region(pdev);
    const auto step = [upward](buffer_record* r) { return upward ? r->link.next : r->link.prev; };

    // A run grows in the scan direction while its regions are purgeable and is cut where its total
    // first suffices. A run whose lowest region is not aligned must also cover the alignment.
    buffer_record* r = start;
    buffer_record* first = nullptr;  // where the chosen run began
    buffer_record* last = nullptr;   // the region that made it suffice
    uint64_t size_found = 0;
    uint64_t size_needed_aligned = size_needed;
    bool at_end = false;
    while (!last && !at_end) {
        while (!kx7350_hwmem_is_purgeable(r)) {
            r = step(r);
            if (r == start) {
                at_end = true;
                break;
            }
        }
        if (at_end) break;
        first = r;
        size_found = 0;
        for (;;) {
            size_found += r->size;
            const buffer_record* lowest = upward ? first : r;
            size_needed_aligned = uint64_t{size_needed} + ((lowest->address & mask) ? mask : 0);
            if (size_found >= size_needed_aligned) {
                last = r;
                break;
            }
            r = step(r);
            if (r == start) {
                at_end = true;
                break;
            }
            if (!kx7350_hwmem_is_purgeable(r)) break;
        }
        if (!last && size_found != 0)
            KX7350_LOG(LOG_DETAIL, "Rejecting candidate buffer at address 0x%08X, 0x%08X bytes. Needed 0x%08X\n",
                       first->address, static_cast<uint32_t>(size_found), static_cast<uint32_t>(size_needed_aligned));
    }
    if (!last) {
        // Why nothing could be reclaimed: where the live buffers split the board.
        kx7350_dump_memory_map(pdev, per_open_index, LOG_DETAIL, kx7350_trace_shift);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_HW_MEMORY;
    }

    KX7350_LOG(LOG_INFO, "ABOUT TO PURGE, size_needed_aligned = %d, size_found = %d\n",
               static_cast<int32_t>(size_needed_aligned), static_cast<int32_t>(size_found));
    buffer_record* low = upward ? first : last;
    buffer_record* high = upward ? last : first;
    low->size = static_cast<uint32_t>(size_found);
    if (kx7350_hwmem_is_buffer(low)) kx7350_hwmem_buffer_id_release(pdev, low);
    low->buffer_info_index = -1;
    if (low != high) {
        buffer_record* x = low->link.next;
        for (;;) {
            buffer_record* after = x->link.next;
            const bool end_of_run = x == high;
            if (kx7350_hwmem_is_buffer(x)) kx7350_hwmem_buffer_id_release(pdev, x);
            kx7350_hwmem_region_retire(pdev, x);
            if (end_of_run) break;
            x = after;
        }
    }
    // The free region above joins; the one below stays apart.
    if (low != kx7350_hwmem_last_region(pdev) && !kx7350_hwmem_is_buffer(low->link.next)) {
        buffer_record* above = low->link.next;
        low->size += above->size;
        kx7350_hwmem_region_retire(pdev, above);
    }
    hwmem->next_buffer = low;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_hwmem_free_some_buffers(per_device* pdev, uint32_t per_open_index, int32_t number_to_free,
                                    int32_t* number_freed) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KX7350_LOG(LOG_INFO, "number_to_free = %d\n", number_to_free);
    hwmem_record* hwmem = &pdev->hwmem;
    int32_t count = 0;
    buffer_record* current = hwmem->buffer_list;
    if (kx7350_hwmem_is_stale(current)) {
        kx7350_hwmem_free(pdev, per_open_index, current);
        count = 1;
    }
    // current stays put after a free: what now follows it is the freed region, or what followed
    // that when it merged downward into current.
    while (count < number_to_free) {
        buffer_record* next = current->link.next;
        if (next == hwmem->buffer_list) break;
        if (kx7350_hwmem_is_stale(next)) {
            kx7350_hwmem_free(pdev, per_open_index, next);
            ++count;
        } else {
            current = next;
        }
    }
    *number_freed = count;
    KX7350_LOG(LOG_INFO, "number_freed = %d\n", count);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
