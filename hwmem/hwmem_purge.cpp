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
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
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

namespace {

// What a purge looks for, and in which direction it scans from where.
struct purge_scan {
    bool upward;
    buffer_record* start;
    uint32_t size_needed;
    uint32_t mask;  // alignment - 1
    buffer_record* step(buffer_record* r) const { return upward ? r->link.next : r->link.prev; }
};

// A candidate run of purgeable regions: where it began, the region that made it suffice (none
// while it does not), its bytes and the bytes it needs.
struct candidate_run {
    buffer_record* first;
    buffer_record* last;
    uint64_t size_found;
    uint64_t size_needed_aligned;
};

// The first purgeable region from `r` on in the scan direction; nullptr when the scan comes back
// to its start first.
buffer_record* next_purgeable(const purge_scan& scan, buffer_record* r) {
    while (!kx7350_hwmem_is_purgeable(r)) {
        r = scan.step(r);
        if (r == scan.start) return nullptr;
    }
    return r;
}

// Grows a run from the purgeable region `first` while the regions are purgeable, and cuts it where
// its total first suffices; a run whose lowest region is not aligned must also cover the alignment.
// Answers the region the scan goes on from (the busy one that ended the run), or nullptr when the
// run was chosen or the scan came back to its start.
buffer_record* grow_run(const purge_scan& scan, buffer_record* first, candidate_run* run) {
    *run = candidate_run{first, nullptr, 0, scan.size_needed};
    for (buffer_record* r = first;;) {
        run->size_found += r->size;
        const buffer_record* lowest = scan.upward ? first : r;
        run->size_needed_aligned = uint64_t{scan.size_needed} + ((lowest->address & scan.mask) ? scan.mask : 0);
        if (run->size_found >= run->size_needed_aligned) {
            run->last = r;
            return nullptr;
        }
        r = scan.step(r);
        if (r == scan.start) return nullptr;
        if (!kx7350_hwmem_is_purgeable(r)) return r;
    }
}

// The run from `low` up to `high` becomes one free region in low's record: the identifiers of its
// stale buffers are released and the other records retired. The free region above joins; the
// one below stays apart.
void release_run(per_device* pdev, buffer_record* low, buffer_record* high, uint64_t size_found) {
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
    if (low != kx7350_hwmem_last_region(pdev) && !kx7350_hwmem_is_buffer(low->link.next)) {
        buffer_record* above = low->link.next;
        low->size += above->size;
        kx7350_hwmem_region_retire(pdev, above);
    }
}

}  // namespace

int kx7350_hwmem_purge(per_device* pdev, uint32_t per_open_index, uint32_t size_needed, uint32_t alignment) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    hwmem_record* hwmem = &pdev->hwmem;
    if (alignment < KX7350_HWMEM_MIN_ALIGNMENT) alignment = KX7350_HWMEM_MIN_ALIGNMENT;
    KX7350_LOG(LOG_INFO, "size_needed = 0x%08X alignment = 0x%08X)\n", size_needed, alignment);
    const bool upward = uint64_t{size_needed} + alignment - 1 >= KX7350_HWMEM_LARGE_REQUEST;
    const purge_scan scan{upward, upward ? hwmem->buffer_list : kx7350_hwmem_last_region(pdev), size_needed,
                          alignment - 1};

    // Busy regions are stepped over; each purgeable stretch is a candidate run until one suffices.
    candidate_run run{};
    for (buffer_record* r = next_purgeable(scan, scan.start); r && !run.last;) {
        r = grow_run(scan, r, &run);
        if (!run.last && run.size_found != 0)
            KX7350_LOG(LOG_DETAIL, "Rejecting candidate buffer at address 0x%08X, 0x%08X bytes. Needed 0x%08X\n",
                       run.first->address, static_cast<uint32_t>(run.size_found),
                       static_cast<uint32_t>(run.size_needed_aligned));
        if (r) r = next_purgeable(scan, r);
    }
    if (!run.last) {
        // Why nothing could be reclaimed: where the live buffers split the board.
        kx7350_dump_memory_map(pdev, per_open_index, LOG_DETAIL, kx7350_trace_shift);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_NO_HW_MEMORY;
    }

    KX7350_LOG(LOG_INFO, "ABOUT TO PURGE, size_needed_aligned = %d, size_found = %d\n",
               static_cast<int32_t>(run.size_needed_aligned), static_cast<int32_t>(run.size_found));
    buffer_record* low = upward ? run.first : run.last;
    release_run(pdev, low, upward ? run.last : run.first, run.size_found);
    hwmem->next_buffer = low;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_hwmem_free_some_buffers(per_device* pdev, uint32_t per_open_index, int32_t number_to_free,
                                    int32_t* number_freed) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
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
