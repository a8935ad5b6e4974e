/*
 * Locks a range's pages for DMA. An MDL is built for the range, and MmProbeAndLockPages is run
 * through KeRunGuarded. On any status but success the MDL is freed and nullptr is returned.
 */
#include "core/dki_lock.h"

#include "core/trace.h"

namespace {

struct kx7350_probe_args {
    MDL* mdl;
    KPROCESSOR_MODE mode;
    LOCK_OPERATION access;
};

void kx7350_probe_guarded(void* context) {
    auto* a = static_cast<kx7350_probe_args*>(context);
    MmProbeAndLockPages(a->mdl, a->mode, a->access);
}

}  // namespace

MDL* kx7350_dki_lock_user_pages(uintptr_t address, uint32_t length, KPROCESSOR_MODE mode, LOCK_OPERATION access) {
    MDL* mdl = IoAllocateMdl(reinterpret_cast<void*>(address), length, FALSE, TRUE, nullptr);
    if (!mdl) return nullptr;
    kx7350_probe_args args{mdl, mode, access};
    if (KeRunGuarded(kx7350_probe_guarded, &args) != STATUS_SUCCESS) {
        // Straight to the file: no stamp, no mask, no log_mutex; line feed before carriage return.
        kx7350_log_write("MmProbeAndLockPages() failed\n\r");
        // The pages were never locked, so the MDL is only freed, with no unlock.
        IoFreeMdl(mdl);
        return nullptr;
    }
    return mdl;
}
