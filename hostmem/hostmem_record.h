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

inline uint32_t kx7350_hostmem_field(uint32_t state, uint32_t shift) { return (state >> shift) & 0xF; }

struct hostmem_buffer_record {
    uint32_t uva;      // the owner's user address of the buffer
    sg_list* ba;       // bus-address list, or nullptr
    void* kva;         // kernel address of the memory
    void* kva_extra;   // the MDL locking a paged buffer's pages; none for a contiguous one
    uint32_t state;    // bit fields: in_use bits 0-3, kmemtype bits 20-23 (1 = contiguous)
    uint32_t id;       // host buffer identifier
    int32_t index;     // the record's slot in the driver-wide table
    uint16_t per_open_index;    // the owner open
    uint16_t per_device_index;  // the owner open's board
    uint32_t size;     // bytes
    uint32_t permission_share;  // rights granted to other opens: READ 1, WRITE 2, SHARE 4, RESIZE 8
    // The host-buffer subsystem completes this record.
};
