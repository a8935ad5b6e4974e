// The driver-wide record. Each machine loads its own image of the driver, so the record lives
// in the image's data block, which is zero at load; the few load-time values that are not zero
// are put in place by the first caller.
#include "core/records.h"

namespace {

constexpr uint32_t kImageLoading = 1;
constexpr uint32_t kImageLoaded = 2;

void kx7350_host_load_values(per_host* host) {
    host->debug_level = ~0ull;
}

}  // namespace

per_host* kx7350_host() {
    auto* host = static_cast<per_host*>(MmGetImageData(sizeof(per_host)));
    if (__atomic_load_n(&host->image_loaded, __ATOMIC_ACQUIRE) == kImageLoaded) return host;
    uint32_t expected = 0;
    if (__atomic_compare_exchange_n(&host->image_loaded, &expected, kImageLoading, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        kx7350_host_load_values(host);
        __atomic_store_n(&host->image_loaded, kImageLoaded, __ATOMIC_RELEASE);
        return host;
    }
    // Another thread is setting the load values; they take no time to appear.
    while (__atomic_load_n(&host->image_loaded, __ATOMIC_ACQUIRE) != kImageLoaded) {
    }
    return host;
}
