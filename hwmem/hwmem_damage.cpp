// Moves that a compaction could not confirm: damage, and what the driver holds meanwhile.
#include "hwmem/hwmem_damage.h"

#include <algorithm>

#include "core/records.h"
#include "hwctl/big_reset.h"
#include "hwmem/hwmem_alloc.h"
#include "hwmem/hwmem_held.h"
#include "hwmem/hwmem_purge.h"
#include "hwmem/hwmem_regions.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// Bytes [low, high) of board memory.
struct span {
    uint64_t low;
    uint64_t high;
};

// What the copies of an unconfirmed move may read or write: from the lower of its two places to
// the end of the higher.
span reach_of(const buffer_record* r) {
    return {std::min(r->move_from, r->move_to), uint64_t{std::max(r->move_from, r->move_to)} + r->size};
}

// The part of region r that copies of unconfirmed moves reach, from the lowest byte reached to the
// highest; empty (low >= high) when none is.
span reach_within(const per_device* pdev, const buffer_record* r) {
    const span region{r->address, uint64_t{r->address} + r->size};
    span out{region.high, region.low};
    for (const buffer_info& slot : pdev->hwmem.buffer_info) {
        const buffer_record* b = slot.buffer_record;
        if (!slot.in_use || !b || (b->damage & KX7350_HWMEM_MOVE_UNCONFIRMED) == 0) continue;
        const span reach = reach_of(b);
        const uint64_t low = std::max(reach.low, region.low), high = std::min(reach.high, region.high);
        if (low >= high) continue;
        out.low = std::min(out.low, low);
        out.high = std::max(out.high, high);
    }
    return out;
}

// Free region r keeps below `low` and above `high` what is free; [low, high) becomes a region the
// driver holds in `slot`. Without spare records for the free remainders the whole region is held.
void hold_part(per_device* pdev, uint32_t per_open_index, buffer_record* r, span part, buffer_info* slot) {
    const uint64_t end = uint64_t{r->address} + r->size;
    if (part.low > r->address) {
        if (buffer_record* below = kx7350_hwmem_spare_take(pdev, per_open_index)) {
            kx7350_hwmem_region_make_free(below, r->address, static_cast<uint32_t>(part.low - r->address));
            r->address = static_cast<uint32_t>(part.low);
            r->size -= below->size;
            kx7350_hwmem_region_insert_before(pdev, r, below);
        }
    }
    if (part.high < end) {
        if (buffer_record* above = kx7350_hwmem_spare_take(pdev, per_open_index)) {
            kx7350_hwmem_region_make_free(above, static_cast<uint32_t>(part.high), static_cast<uint32_t>(end - part.high));
            r->size -= above->size;
            kx7350_hwmem_region_insert_after(pdev, r, above);
        }
    }
    kx7350_hwmem_hold_region(pdev, per_open_index, slot, r);
}

// Every part of a free region that copies of unconfirmed moves reach becomes a region the driver
// holds. False when an identifier slot was missing for one (what was held so far stays held).
bool hold_reach(per_device* pdev, uint32_t per_open_index) {
    buffer_record* r = pdev->hwmem.buffer_list;
    do {
        if (!kx7350_hwmem_is_buffer(r)) {
            const span part = reach_within(pdev, r);
            if (part.low < part.high) {
                buffer_info* slot = kx7350_hwmem_slot_reserve(pdev);
                if (!slot) return false;
                KX7350_LOG(LOG_INFO, "Holding 0x%08X bytes at 0x%08X that pending copies may reach.\n",
                           static_cast<uint32_t>(part.high - part.low), static_cast<uint32_t>(part.low));
                hold_part(pdev, per_open_index, r, part, slot);
            }
        }
        r = r->link.next;
    } while (r != pdev->hwmem.buffer_list);
    return true;
}

}  // namespace

void kx7350_hwmem_move_begin(per_device* pdev, buffer_record* record, uint32_t destination) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    record->damage |= KX7350_HWMEM_MOVE_UNCONFIRMED;
    record->move_from = record->address;
    record->move_to = destination;
    ++pdev->hwmem.moves_unconfirmed;
}

bool kx7350_hwmem_reached_by_moves(const per_device* pdev, const buffer_record* record) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    if (pdev->hwmem.moves_unconfirmed == 0) return false;
    const span part = reach_within(pdev, record);
    return part.low < part.high;
}

void kx7350_hwmem_moves_settle(per_device* pdev, uint32_t per_open_index, bool confirmed, bool copies_may_run) {
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    if (!confirmed && copies_may_run && !hold_reach(pdev, per_open_index)) {
        // Nothing left to hold the copies' reach with: the reset ends them instead.
        KX7350_LOG(LOG_ERROR, "No buffer slot to hold what pending copies reach: resetting the board.\n");
        kx7350_big_reset(pdev, per_open_index, 1);
        copies_may_run = false;
    }
    for (buffer_info& slot : pdev->hwmem.buffer_info) {
        buffer_record* b = slot.buffer_record;
        if (!slot.in_use || !b || (b->damage & KX7350_HWMEM_MOVE_UNCONFIRMED) == 0) continue;
        b->damage &= static_cast<uint8_t>(~KX7350_HWMEM_MOVE_UNCONFIRMED);
        if (confirmed) {
            // Its owner freed it while it moved: it goes now, unless something else holds it.
            if (kx7350_hwmem_get(b, KX7350_HWMEM_NEED_TO_FREE) == 1 && kx7350_hwmem_is_stale(b))
                kx7350_hwmem_free(pdev, per_open_index, b);
            continue;
        }
        KX7350_LOG(LOG_ERROR, "Buffer ID %08Xh: the move from 0x%08X to 0x%08X was not confirmed, contents lost.\n",
                   slot.id, b->move_from, b->move_to);
        b->damage |= KX7350_HWMEM_DAMAGED;
        if (copies_may_run && (b->damage & KX7350_HWMEM_DAMAGE_HELD) == 0) {
            KX7350_HWMEM_LOCK_TAKE(pdev, KX7350_PRIVATE_OPEN, b);
            kx7350_hwmem_set(b, KX7350_HWMEM_CAN_COMPACT, 0);
            b->damage |= KX7350_HWMEM_DAMAGE_HELD;
        }
    }
    pdev->hwmem.moves_unconfirmed = 0;
}

void kx7350_hwmem_damage_hold_release(per_device* pdev) {
    MUTEX_REQUIRE(nullptr, pdev->per_device_mutex);
    for (buffer_info& slot : pdev->hwmem.buffer_info) {
        buffer_record* b = slot.buffer_record;
        if (!slot.in_use || !b || (b->damage & KX7350_HWMEM_DAMAGE_HELD) == 0) continue;
        b->damage &= static_cast<uint8_t>(~KX7350_HWMEM_DAMAGE_HELD);
        if (kx7350_hwmem_get(b, KX7350_HWMEM_MAP_COUNT) == 0) kx7350_hwmem_set(b, KX7350_HWMEM_CAN_COMPACT, 1);
        kx7350_hwmem_lock_drop(pdev, KX7350_PRIVATE_OPEN, b, false);
        if (kx7350_hwmem_get(b, KX7350_HWMEM_NEED_TO_FREE) == 1 && kx7350_hwmem_get(b, KX7350_HWMEM_LOCK_COUNT) == 0 &&
            kx7350_hwmem_is_idle(b))
            kx7350_hwmem_free(pdev, KX7350_PRIVATE_OPEN, b);
    }
}
