// Copies between the driver and the memory that a request names.
//
// A client's address is a 32-bit value in the requesting process. It is followed only after
// the range has been checked to lie wholly in user space, and under an exception guard, so a
// bad address gives KX7350_DR_ERR_COPY_FAULT (13) and never touches anything else. The driver's
// own callers that run a handler on a record in kernel memory pass kx7350_kernel_record(p): a
// value no 32-bit client address can take, so a client can never reach kernel memory this way.
#pragma once

#include <cstdint>

constexpr uintptr_t KX7350_KERNEL_RECORD = uintptr_t{1} << 63;

// The record address of a record in driver memory, for the driver's own calls of a handler.
inline uintptr_t kx7350_kernel_record(void* record) {
    return reinterpret_cast<uintptr_t>(record) | KX7350_KERNEL_RECORD;
}

// count bytes from the request's `source` into the driver buffer `destination`. 0 or 13.
int kx7350_copyin(uintptr_t source, void* destination, uint32_t count);
// count bytes from the driver buffer `source` to the request's `destination`. 0 or 13; bytes
// before a faulting page may already have been written.
int kx7350_copyout(const void* source, uintptr_t destination, uint32_t count);
