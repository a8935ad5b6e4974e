// The bit fields of buffer_record.state, and the states of a region they define.
//
// Each field steps by one within its own bits: the record rule is that an increment at the
// field's maximum gives 0 and a decrement of 0 gives the maximum, never touching a neighbour.
// The pending-work and mapping counters have only 4 bits, so their users raise them through
// kx7350_hwmem_counter_raise, which refuses a 16th user instead of letting the field wrap to 0
// (a buffer with work outstanding would then look idle and could be reclaimed under it).
#pragma once

#include <cstdint>

#include "hwmem/hwmem_damage.h"
#include "hwmem/hwmem_record.h"

struct kx7350_hwmem_field {
    uint32_t shift;
    uint32_t mask;  // of the field's value, before the shift
};

constexpr kx7350_hwmem_field KX7350_HWMEM_LOCK_COUNT{KX7350_HWMEM_LOCK_COUNT_SHIFT, 0xFF};
constexpr kx7350_hwmem_field KX7350_HWMEM_IN_USE{KX7350_HWMEM_IN_USE_SHIFT, 0xF};
constexpr kx7350_hwmem_field KX7350_HWMEM_CAN_COMPACT{KX7350_HWMEM_CAN_COMPACT_SHIFT, 0x3};
constexpr kx7350_hwmem_field KX7350_HWMEM_NEED_TO_FREE{KX7350_HWMEM_NEED_TO_FREE_SHIFT, 0x3};
constexpr kx7350_hwmem_field KX7350_HWMEM_MAP_COUNT{KX7350_HWMEM_MAP_COUNT_SHIFT, 0xF};
constexpr kx7350_hwmem_field KX7350_HWMEM_LOAD_COUNT{KX7350_HWMEM_LOAD_COUNT_SHIFT, 0xF};
constexpr kx7350_hwmem_field KX7350_HWMEM_UNLOAD_COUNT{KX7350_HWMEM_UNLOAD_COUNT_SHIFT, 0xF};
constexpr kx7350_hwmem_field KX7350_HWMEM_RENDER_COUNT{KX7350_HWMEM_RENDER_COUNT_SHIFT, 0xF};

// The bits a field takes in the state word.
constexpr uint32_t kx7350_hwmem_bits(kx7350_hwmem_field field) { return field.mask << field.shift; }
// A field's value in a state word.
constexpr uint32_t kx7350_hwmem_field_of(uint32_t state, kx7350_hwmem_field field) {
    return (state >> field.shift) & field.mask;
}

// Mapping and pending-work counters together: bits 16-31.
constexpr uint32_t KX7350_HWMEM_WORK_BITS =
    kx7350_hwmem_bits(KX7350_HWMEM_MAP_COUNT) | kx7350_hwmem_bits(KX7350_HWMEM_LOAD_COUNT) |
    kx7350_hwmem_bits(KX7350_HWMEM_UNLOAD_COUNT) | kx7350_hwmem_bits(KX7350_HWMEM_RENDER_COUNT);
static_assert(KX7350_HWMEM_WORK_BITS == 0xFFFF0000);

inline uint32_t kx7350_hwmem_get(const buffer_record* record, kx7350_hwmem_field field) {
    return kx7350_hwmem_field_of(record->state, field);
}
inline void kx7350_hwmem_set(buffer_record* record, kx7350_hwmem_field field, uint32_t value) {
    record->state = (record->state & ~(field.mask << field.shift)) | (value & field.mask) << field.shift;
}
// One step up or down within the field's own bits.
inline void kx7350_hwmem_step_up(buffer_record* record, kx7350_hwmem_field field) {
    kx7350_hwmem_set(record, field, kx7350_hwmem_get(record, field) + 1);
}
inline void kx7350_hwmem_step_down(buffer_record* record, kx7350_hwmem_field field) {
    kx7350_hwmem_set(record, field, kx7350_hwmem_get(record, field) - 1);
}

// A new user of a 4-bit counter: KX7350_DR_ERR_LIMIT (2) with nothing changed when the counter
// already holds its maximum (15), else 0 with the counter one higher.
int kx7350_hwmem_counter_raise(buffer_record* record, kx7350_hwmem_field field);
// A user gone: the counter one lower; a counter already at 0 stays 0.
void kx7350_hwmem_counter_lower(buffer_record* record, kx7350_hwmem_field field);

// A region that holds a buffer.
inline bool kx7350_hwmem_is_buffer(const buffer_record* record) {
    return kx7350_hwmem_get(record, KX7350_HWMEM_IN_USE) != 0;
}
// No mapping and no pending load, unload or render.
inline bool kx7350_hwmem_is_idle(const buffer_record* record) {
    return (record->state & KX7350_HWMEM_WORK_BITS) == 0;
}
// A buffer whose move a compaction has queued and not yet seen done: its region must stay a buffer.
inline bool kx7350_hwmem_in_motion(const buffer_record* record) {
    return (record->damage & KX7350_HWMEM_MOVE_UNCONFIRMED) != 0;
}
// A buffer nobody holds and nothing uses: its bytes count as free and the allocator may reclaim it.
inline bool kx7350_hwmem_is_stale(const buffer_record* record) {
    return kx7350_hwmem_is_buffer(record) && kx7350_hwmem_get(record, KX7350_HWMEM_LOCK_COUNT) == 0 &&
           kx7350_hwmem_is_idle(record) && !kx7350_hwmem_in_motion(record);
}
// Free, or a stale buffer: a region purge may take into a run.
inline bool kx7350_hwmem_is_purgeable(const buffer_record* record) {
    return !kx7350_hwmem_is_buffer(record) || kx7350_hwmem_is_stale(record);
}
