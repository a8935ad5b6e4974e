/*
 * Copies count bytes between a driver buffer and a request's address. An address tagged with
 * KX7350_KERNEL_RECORD is copied directly with memcpy once the tag is cleared. Any other address
 * is first checked against user space, then copied by a routine run under KeRunGuarded, and any
 * failure gives KX7350_DR_ERR_COPY_FAULT. A count of 0 answers KX7350_DR_OK without looking at the
 * address.
 */
#include "core/copy.h"

#include <cstring>

#include "include/kx7350_ioctl.h"
#include "platform/kernel/kernel.h"

namespace {

// Carries one copy into the guarded routine: copy-in fills kernel, copy-out reads kernel_source.
struct kx7350_copy_args {
    void* kernel;
    const void* kernel_source;
    uintptr_t client;
    uint32_t count;
};

bool kx7350_in_user_space(uintptr_t address, uint32_t count) {
    // The address test runs first, so the subtraction cannot wrap. With the limit minus 16 as the
    // address, a count of 16 passes and 17 fails.
    return address < MM_USER_PROBE_ADDRESS && count <= MM_USER_PROBE_ADDRESS - address;
}

void kx7350_copyin_guarded(void* context) {
    auto* a = static_cast<kx7350_copy_args*>(context);
    MmReadUserMemory(a->kernel, a->client, a->count);
}

void kx7350_copyout_guarded(void* context) {
    auto* a = static_cast<kx7350_copy_args*>(context);
    MmWriteUserMemory(a->client, a->kernel_source, a->count);
}

}  // namespace

int kx7350_copyin(uintptr_t source, void* destination, uint32_t count) {
    if (count == 0) return KX7350_DR_OK;
    if (source & KX7350_KERNEL_RECORD) {
        std::memcpy(destination, reinterpret_cast<const void*>(source & ~KX7350_KERNEL_RECORD), count);
        return KX7350_DR_OK;
    }
    if (!kx7350_in_user_space(source, count)) return KX7350_DR_ERR_COPY_FAULT;
    kx7350_copy_args args{destination, nullptr, source, count};
    return KeRunGuarded(kx7350_copyin_guarded, &args) == STATUS_SUCCESS ? KX7350_DR_OK : KX7350_DR_ERR_COPY_FAULT;
}

int kx7350_copyout(const void* source, uintptr_t destination, uint32_t count) {
    if (count == 0) return KX7350_DR_OK;
    if (destination & KX7350_KERNEL_RECORD) {
        std::memcpy(reinterpret_cast<void*>(destination & ~KX7350_KERNEL_RECORD), source, count);
        return KX7350_DR_OK;
    }
    if (!kx7350_in_user_space(destination, count)) return KX7350_DR_ERR_COPY_FAULT;
    kx7350_copy_args args{nullptr, source, destination, count};
    return KeRunGuarded(kx7350_copyout_guarded, &args) == STATUS_SUCCESS ? KX7350_DR_OK : KX7350_DR_ERR_COPY_FAULT;
}
