// Timing statistics: restart and text.
#include "debug/timing.h"

#include <cstring>

#include "core/records.h"

namespace {


// Text appended at the end of the statistics buffer, cut to the room left.
struct timing_buffer {
    // Start of the caller's buffer; `length` is the offset where the next append writes, so each
    // append goes after whatever the buffer already held.
    char* text;
    uint32_t length;

// The format is always one of the driver's own literals, passed through unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    template <typename... Args>
    void append(const char* format, Args... args) {
        // Each append writes at the current end, is given only the room left in
        // KX7350_DEBUG_TEXT_SIZE, and moves `length` on by what kx7350_format_to_buffer returns.
        length += static_cast<uint32_t>(
            kx7350_format_to_buffer(text + length, KX7350_DEBUG_TEXT_SIZE - length, format, args...));
    }
#pragma GCC diagnostic pop
};

// A nanosecond value in its four groups of thousands.
struct ns_groups {
    // g[0] is whole seconds, g[1] milliseconds, g[2] microseconds and g[3] nanoseconds, each below
    // 1000 except g[0].
    int32_t g[4];
};
// Example: 1234567890 ns gives {1, 234, 567, 890}, which the rows print as "   1,234,567,890".
ns_groups groups(int64_t ns) {
    return {{static_cast<int32_t>(ns / 1000000000), static_cast<int32_t>((ns / 1000000) % 1000),
             static_cast<int32_t>((ns / 1000) % 1000), static_cast<int32_t>(ns % 1000)}};
}

struct timing_row {
    timing_buffer* out;
    int64_t speed;    // MHz
    int64_t elapsed;  // ticks of the period; 0 when unknown

    // Converts cycle counts to nanoseconds as ticks * 1000 / MHz, since MHz is cycles per
    // microsecond: 3000 ticks at 1500 MHz give 2000 ns.
    void operator()(const char* label, uint64_t ticks, uint32_t count) const {
        const auto total = static_cast<int64_t>(ticks);
        // A count of 0 divides by 1, so the mean shows the whole total instead of dividing by
        // zero.
        const int64_t divisor = count ? count : 1;
        const ns_groups sum = groups(total * 1000 / speed);
        // Ticks are divided by the count before scaling, so the mean truncates in cycles: 7 ticks
        // over 2 counts use 3 ticks.
        const ns_groups mean = groups(total / divisor * 1000 / speed);
        // No period to compare with (no start stamp, or no time passed): 0 percent.
        const int64_t percent = elapsed ? total * 100 / elapsed : 0;
        // "%.3d" prints as the log's "%0.3d" does: at least three digits, zeros in front.
        out->append("%s %4d,%.3d,%.3d,%.3d %d\t%4d,%.3d,%.3d,%.3d\t%d\n", label, sum.g[0], sum.g[1], sum.g[2],
                    sum.g[3], static_cast<int>(count), mean.g[0], mean.g[1], mean.g[2], mean.g[3],
                    static_cast<int32_t>(percent));
    }
};

// Zeroes the totals and the count that every mutex row is built from.
void mutex_clear(mutex_record* m) {
    m->held_total = 0;
    m->wait_total = 0;
    m->count = 0;
}

}  // namespace

// Clears every class slot up to KX7350_EVENT_CLASSES, while the start stamp and the mutex records
// keep their values.
void kx7350_timers_clear(per_device* pdev) {
    timers& t = pdev->timers;
    for (uint32_t k = 0; k < KX7350_EVENT_CLASSES; ++k) {
        t.event_life[k] = 0;
        t.event_exec[k] = 0;
        t.retired_count[k] = 0;
        t.sync_wait[k] = 0;
        t.sync_count[k] = 0;
    }
    t.interrupt_time = 0;
    t.interrupt_count = 0;
}

// The counters are cleared first and the stamp is read last, so the new period starts only after
// all totals are zero.
void kx7350_timers_restart(per_device* pdev) {
    mutex_clear(&kx7350_host()->per_host_mutex);
    mutex_clear(&pdev->per_device_mutex);
    for (per_open& po : pdev->per_open) {
        mutex_clear(&po.per_open_mutex);
        mutex_clear(&po.per_open_ioctl_mutex);
    }
    kx7350_timers_clear(pdev);
    pdev->timers.start_tsc = ReadTimeStampCounter();
}

void kx7350_timing_text(per_device* pdev, int32_t cpu_mhz, char* text) {
    // `text` must already be NUL-terminated, because the existing length comes from strlen.
    timing_buffer out{text, static_cast<uint32_t>(std::strlen(text))};
    const int64_t speed = cpu_mhz;
    out.append("Timings based on a CPU speed of %dMHz. Please use override if inaccurate.\n", cpu_mhz);
    const timers& t = pdev->timers;
    // The elapsed cycles since the last restart are the base for every percent column.
    const int64_t elapsed = static_cast<int64_t>(kx7350_cycles_between(t.start_tsc, ReadTimeStampCounter()));
    // `speed` divides here and in every row, so a cpu_mhz of 0 would divide by zero.
    const ns_groups e = groups(elapsed * 1000 / speed);
    out.append("Timing information. Time elapsed: %4d,%.3d,%.3d,%.3dns\n", e.g[0], e.g[1], e.g[2], e.g[3]);
    out.append("                          Time(total) ns Count   Time(average) ns    percent\n");

    // Every row shares this buffer, speed and elapsed period.
    const timing_row row{&out, speed, elapsed};
    const mutex_record& host_mutex = kx7350_host()->per_host_mutex;
    row("Mutex per_host   (held)", host_mutex.held_total, host_mutex.count);
    row("Mutex per_host   (wait)", host_mutex.wait_total, host_mutex.count);
    row("Mutex per_device (held)", pdev->per_device_mutex.held_total, pdev->per_device_mutex.count);
    row("Mutex per_device (wait)", pdev->per_device_mutex.wait_total, pdev->per_device_mutex.count);
    // Rows for an open appear only when its record was used since the restart; a zero count skips
    // both of its rows.
    for (uint32_t i = 0; i < KX7350_MAX_OPENS; ++i) {
        // Each label, such as "Mutex per_open  3(held)", has 23 characters, which fits the 32
        // bytes with its NUL.
        char label[32];
        const mutex_record& open_mutex = pdev->per_open[i].per_open_mutex;
        if (open_mutex.count) {
            kx7350_format_to_buffer(label, sizeof label, "Mutex per_open %2d(held)", static_cast<int>(i));
            row(label, open_mutex.held_total, open_mutex.count);
            kx7350_format_to_buffer(label, sizeof label, "Mutex per_open %2d(wait)", static_cast<int>(i));
            row(label, open_mutex.wait_total, open_mutex.count);
        }
        const mutex_record& thread_mutex = pdev->per_open[i].per_open_ioctl_mutex;
        if (thread_mutex.count) {
            kx7350_format_to_buffer(label, sizeof label, "Mutex thread   %2d(held)", static_cast<int>(i));
            row(label, thread_mutex.held_total, thread_mutex.count);
            kx7350_format_to_buffer(label, sizeof label, "Mutex thread   %2d(wait)", static_cast<int>(i));
            row(label, thread_mutex.wait_total, thread_mutex.count);
        }
    }
    // The life and exec rows of each class share its retired count, so both means are per retired
    // event.
    row("Event life      render ", t.event_life[KX7350_EVENT_CLASS_RENDER], t.retired_count[KX7350_EVENT_CLASS_RENDER]);
    row("Event life      DMA in ", t.event_life[KX7350_EVENT_CLASS_LOAD], t.retired_count[KX7350_EVENT_CLASS_LOAD]);
    row("Event life      DMA out", t.event_life[KX7350_EVENT_CLASS_UNLOAD], t.retired_count[KX7350_EVENT_CLASS_UNLOAD]);
    row("Event exec      render ", t.event_exec[KX7350_EVENT_CLASS_RENDER], t.retired_count[KX7350_EVENT_CLASS_RENDER]);
    row("Event exec      DMA in ", t.event_exec[KX7350_EVENT_CLASS_LOAD], t.retired_count[KX7350_EVENT_CLASS_LOAD]);
    row("Event exec      DMA out", t.event_exec[KX7350_EVENT_CLASS_UNLOAD], t.retired_count[KX7350_EVENT_CLASS_UNLOAD]);
    row("Interrupt processing   ", t.interrupt_time, t.interrupt_count);
    row("Waiting in sync render ", t.sync_wait[KX7350_EVENT_CLASS_RENDER], t.sync_count[KX7350_EVENT_CLASS_RENDER]);
    row("Waiting in sync DMA in ", t.sync_wait[KX7350_EVENT_CLASS_LOAD], t.sync_count[KX7350_EVENT_CLASS_LOAD]);
    row("Waiting in sync DMA out", t.sync_wait[KX7350_EVENT_CLASS_UNLOAD], t.sync_count[KX7350_EVENT_CLASS_UNLOAD]);
}
