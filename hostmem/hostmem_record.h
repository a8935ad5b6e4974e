// The record of one driver-owned host buffer. The driver-wide table holds 256 of them; each
// board embeds one more for its command-queue host block, and transfers fill records of this
// layout for client ranges.
#pragma once

#include <cstdint>

struct sg_list;  // bus-address list of a host buffer

// hostmem_buffer_record.state: six 4-bit fields, each changed on its own.
constexpr uint32_t KX7350_HOSTMEM_IN_USE_SHIFT = 0;
constexpr uint32_t KX7350_HOSTMEM_NEED_TO_FREE_SHIFT = 4;
constexpr uint32_t KX7350_HOSTMEM_MAP_COUNT_SHIFT = 8;
constexpr uint32_t KX7350_HOSTMEM_LOAD_COUNT_SHIFT = 12;
constexpr uint32_t KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT = 16;
constexpr uint32_t KX7350_HOSTMEM_KMEMTYPE_SHIFT = 20;
constexpr uint32_t KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS = 1;  // otherwise paged, pages locked

constexpr uint32_t KX7350_HOSTMEM_COUNT_MAX = 15;  // a 4-bit counter never wraps

inline uint32_t kx7350_hostmem_field(uint32_t state, uint32_t shift) { return (state >> shift) & 0xF; }
// Writes one field; the other five keep their values.
inline void kx7350_hostmem_field_set(uint32_t* state, uint32_t shift, uint32_t value) {
    *state = (*state & ~(0xFu << shift)) | ((value & 0xF) << shift);
}
// One step of a counter within its own four bits: no carry out of 15, no borrow below 0.
inline void kx7350_hostmem_count_raise(uint32_t* state, uint32_t shift) {
    const uint32_t count = kx7350_hostmem_field(*state, shift);
    if (count < KX7350_HOSTMEM_COUNT_MAX) kx7350_hostmem_field_set(state, shift, count + 1);
}
inline void kx7350_hostmem_count_lower(uint32_t* state, uint32_t shift) {
    const uint32_t count = kx7350_hostmem_field(*state, shift);
    if (count > 0) kx7350_hostmem_field_set(state, shift, count - 1);
}
// Busy: mapped by another open, or a load or unload still pending on it.
inline bool kx7350_hostmem_busy(uint32_t state) {
    return kx7350_hostmem_field(state, KX7350_HOSTMEM_MAP_COUNT_SHIFT) != 0 ||
           kx7350_hostmem_field(state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT) != 0 ||
           kx7350_hostmem_field(state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT) != 0;
}

// Host buffer ID: owner board in bits 31-28, owner per-open index in bits 27-24, slot in bits
// 7-0, no generation. Map IDs of kernel mappings have the same layout with the mapping entry's
// index in the low byte.
constexpr uint32_t KX7350_HOST_BUFFER_ID_NONE = 0xFFFFFFFF;
inline uint32_t kx7350_host_buffer_id(uint32_t board, uint32_t per_open_index, uint32_t slot) {
    return ((board * 16 + per_open_index) << 24) + slot;
}
inline uint32_t kx7350_id_board(uint32_t id) { return id >> 28; }
inline uint32_t kx7350_id_open(uint32_t id) { return (id >> 24) & 0xF; }

// kva of a freed record: a value that is no address.
inline void* const KX7350_HOSTMEM_KVA_FREED = reinterpret_cast<void*>(uintptr_t{5});
constexpr uint32_t KX7350_HOST_PAGE_SIZE = 4096;

struct hostmem_buffer_record {
    uint32_t uva;      // the owner's user address of the buffer
    sg_list* ba;       // bus-address list, or nullptr
    void* kva;         // kernel address of the memory
    void* kva_extra;   // the MDL locking a paged buffer's pages; none for a contiguous one
    uint32_t state;    // the six 4-bit fields above
    uint32_t id;       // host buffer identifier
    int32_t index;     // the record's slot in the driver-wide table
    uint16_t per_open_index;    // the owner open
    uint16_t per_device_index;  // the owner open's board
    uint32_t size;     // bytes
    uint32_t permission_share;  // rights granted to other opens: READ 1, WRITE 2, SHARE 4, RESIZE 8
};
