// Board buffers and driver-owned host buffers as a client asks for them: the records of the
// allocation, attach, detach, resize and free requests, and those requests sent through an open.
// A record's status word holds -1 (0xDEAD for host buffers) until the driver writes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "include/kx7350_ioctl.h"
#include "tests/support/client.h"

namespace kx7350_test {

// An identifier, event or buffer, that names nothing.
inline constexpr uint32_t kNoId = 0xFFFFFFFF;

// Reading, writing and sharing granted to every other open.
inline constexpr uint32_t kShareAll = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;

// Extents or a position of an array, in elements.
struct Xyz {
    int32_t x, y, z;
};

// The descriptor of an array of `extents` elements of `element_bytes` (1 to 8).
inline buffer_descriptor array_descriptor(Xyz extents, uint32_t element_bytes = 1, int32_t dimension = 2) {
    return {dimension, int32_t(element_bytes - 1), {extents.x, extents.y, extents.z}};
}

// ---- Board buffers ----

inline Kx7350_dr_buffer_attach buffer_alloc_record(const buffer_descriptor& wanted, uint32_t share = 0) {
    Kx7350_dr_buffer_attach r{};
    r.status = -1;
    r.permission_share = share;
    r.buffer_descriptor = wanted;
    return r;
}
// A board buffer of the open's, its rights to others `share`; the record as written back.
inline Kx7350_dr_buffer_attach allocate(const ClientOpen& c, const buffer_descriptor& wanted, uint32_t share = 0) {
    return ask(c, KX7350_DR_IOCTL_BUFFER_ALLOC, buffer_alloc_record(wanted, share));
}
// The same, which must succeed; its identifier.
inline uint32_t allocate_id(const ClientOpen& c, const buffer_descriptor& wanted, uint32_t share = 0) {
    const Kx7350_dr_buffer_attach r = allocate(c, wanted, share);
    EXPECT_EQ(r.status, 0);
    return r.buffer_id;
}

inline Kx7350_dr_buffer_attach buffer_attach_record(uint32_t id, uint32_t share = 0) {
    Kx7350_dr_buffer_attach r{};
    r.status = -1;
    r.buffer_id = id;
    r.permission_share = share;
    return r;
}
inline Kx7350_dr_buffer_attach attach(const ClientOpen& c, uint32_t id, uint32_t share = 0) {
    return ask(c, KX7350_DR_IOCTL_BUFFER_ATTACH, buffer_attach_record(id, share));
}

inline Kx7350_dr_buffer_detach detach(const ClientOpen& c, uint32_t id) {
    return ask(c, KX7350_DR_IOCTL_BUFFER_DETACH, Kx7350_dr_buffer_detach{-1, id});
}

inline Kx7350_dr_buffer_attach buffer_resize_record(uint32_t id, const buffer_descriptor& wanted, uint32_t share = 0) {
    Kx7350_dr_buffer_attach r = buffer_alloc_record(wanted, share);
    r.buffer_id = id;
    return r;
}
inline Kx7350_dr_buffer_attach resize(const ClientOpen& c, uint32_t id, const buffer_descriptor& wanted,
                                      uint32_t share = 0) {
    return ask(c, KX7350_DR_IOCTL_BUFFER_RESIZE, buffer_resize_record(id, wanted, share));
}

// ---- Host buffers ----

inline Kx7350_dr_host_buffer_alloc host_buffer_alloc_record(uint32_t bytes, uint32_t share = 0) {
    return {0xDEAD, kNoId, 0, bytes, share};
}
inline uint32_t host_buffer_alloc_code(bool contiguous) {
    return contiguous ? KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG : KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC;
}
// A host buffer of the open's (paged, or physically contiguous), its rights to others `share`.
inline Kx7350_dr_host_buffer_alloc host_buffer_alloc(const ClientOpen& c, uint32_t bytes, uint32_t share = 0,
                                                     bool contiguous = false) {
    return ask(c, host_buffer_alloc_code(contiguous), host_buffer_alloc_record(bytes, share));
}

inline Kx7350_dr_host_buffer_free host_buffer_free(const ClientOpen& c, uint32_t id) {
    return ask(c, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, Kx7350_dr_host_buffer_free{0xDEAD, id, {}});
}

// A view of host buffer `id` in the open's process (the owner's, or another open's with the rights).
inline Kx7350_dr_kernel_buffer_map host_buffer_map(const ClientOpen& c, uint32_t id) {
    return ask(c, KX7350_DR_IOCTL_KERNEL_BUFFER_MAP, Kx7350_dr_kernel_buffer_map{0xDEAD, id, 0, 0, 0, 0, 0});
}
inline Kx7350_dr_kernel_buffer_unmap host_buffer_unmap(const ClientOpen& c, uint32_t map_id) {
    return ask(c, KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP, Kx7350_dr_kernel_buffer_unmap{0xDEAD, map_id, {}});
}

}  // namespace kx7350_test
