#include "cycle_clock.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace platform {

namespace {

// How closely a counter reading must be bracketed by two clock reads to be paired with them.
constexpr int64_t kBracketNs = 200;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Rate {
    bool usable = false;
    uint64_t origin_ticks = 0;
    int64_t origin_ns = 0;
    double ns_per_tick = 0;
};

#if defined(__x86_64__) || defined(__i386__)
bool counter_is_invariant() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000007, &a, &b, &c, &d) && (d & (1u << 8)) != 0;
}

// One counter reading with the steady-clock time it was taken at, bracketed closely enough to
// trust; false when the thread was held up between the reads.
bool paired_reading(uint64_t* ticks, int64_t* ns) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int64_t before = steady_ns();
        uint64_t read = __rdtsc();
        int64_t after = steady_ns();
        if (after - before <= kBracketNs) {
            *ticks = read;
            *ns = before + (after - before) / 2;
            return true;
        }
    }
    return false;
}
#endif

// The counter's rate, measured once against the steady clock over a few milliseconds.
Rate measure() {
    Rate rate;
#if defined(__x86_64__) || defined(__i386__)
    constexpr int64_t kWindowNs = 2000000;
    uint64_t first_ticks = 0, last_ticks = 0;
    int64_t first_ns = 0, last_ns = 0;
    if (!counter_is_invariant() || !paired_reading(&first_ticks, &first_ns)) return rate;
    while (steady_ns() - first_ns < kWindowNs) {
    }
    if (!paired_reading(&last_ticks, &last_ns) || last_ticks <= first_ticks) return rate;
    // Each pairing is off by at most half its bracket: rounding the rate down by that much keeps
    // a wait timed by the counter from ending before the steady clock says it may.
    const double span_ns = static_cast<double>(last_ns - first_ns);
    rate.ns_per_tick = (span_ns - static_cast<double>(kBracketNs)) / static_cast<double>(last_ticks - first_ticks);
    rate.origin_ticks = last_ticks;
    rate.origin_ns = last_ns;
    rate.usable = rate.ns_per_tick > 0;
#endif
    return rate;
}

}  // namespace

int64_t cycle_clock_ns() {
    static const Rate rate = measure();
#if defined(__x86_64__) || defined(__i386__)
    if (rate.usable) {
        const uint64_t now = __rdtsc();
        // A core whose counter reads a hair behind the one measured on is taken at the origin.
        const uint64_t ticks = now > rate.origin_ticks ? now - rate.origin_ticks : 0;
        return rate.origin_ns + static_cast<int64_t>(static_cast<double>(ticks) * rate.ns_per_tick);
    }
#endif
    return steady_ns();
}

}  // namespace platform
