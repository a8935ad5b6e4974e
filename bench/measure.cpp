// Samples: wall time, the process's CPU time and context switches around a stretch of work.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bench/figures.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Overridden by --sample_seconds, never below 0.01.
double g_sample_seconds = 0.3;

double now_ns() { return std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count(); }

// CPU time of all threads of the process, including the machine's own, not just the caller's.
double process_cpu_ns() {
    timespec cpu{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return cpu.tv_sec * 1e9 + static_cast<double>(cpu.tv_nsec);
}

// Voluntary and involuntary switches together.
double process_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// The counters at the start of a sample, and the sample they make at its end.
struct Meter {
    // The counters are read when a Meter is constructed, so constructing it starts the sample and
    // done() closes it.
    double wall = now_ns();
    double cpu = process_cpu_ns();
    double switches = process_switches();
    Sample done(double ops) const {
        Sample s;
        s.ops = ops;
        s.wall_ns = now_ns() - wall;
        s.cpu_ns = process_cpu_ns() - cpu;
        s.switches = process_switches() - switches;
        return s;
    }
};

// The index is p times the count, truncated and clamped to the last entry: with 200 values p =
// 0.99 picks 198, and with 10 values p = 0.5 picks 5. nth_element reorders values in place.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

double sample_seconds() { return g_sample_seconds; }
void set_sample_seconds(double seconds) { g_sample_seconds = seconds; }

void fail(const std::string& what) {
    std::fprintf(stderr, "kx7350_bench: %s\n", what.c_str());
    std::exit(1);
}

Sample run_for(const std::function<bool()>& op) { return run_for(op, sample_seconds()); }

Sample run_for(const std::function<bool()>& op, double seconds, uint64_t min_ops, bool each) {
    std::vector<double> times;
    if (each) times.reserve(1 << 16);
    const double budget = seconds * 1e9;
    Meter meter;
    uint64_t ops = 0;
    // Stops only when both the operation count and the time budget are met; the clock is checked
    // between operations, so one slow operation can overrun the budget.
    while (ops < min_ops || now_ns() - meter.wall < budget) {
        // Per-operation clock reads happen only with `each`, so ordinary samples do not pay for
        // them.
        const double start = each ? now_ns() : 0;
        if (!op()) fail("an operation failed while it was measured");
        if (each) times.push_back(now_ns() - start);
        ++ops;
    }
    Sample s = meter.done(static_cast<double>(ops));
    if (each) {
        s.p50_ns = percentile(times, 0.50);
        s.p99_ns = percentile(times, 0.99);
    }
    return s;
}

// Workers wait on `go` and all start together once the meter is running. Each thread finishes the
// operation in hand after `stop` and counts it, and the wall time runs until every thread is
// joined.
Sample run_threads(unsigned threads, const std::function<bool(unsigned)>& op, double seconds) {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return go; });
            }
            uint64_t ops = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                // A failure only raises the flag; the threads keep running until stop, and fail()
                // is called after they have been joined.
                if (!op(t)) failed = true;
                ++ops;
            }
            total += ops;
        });
    Meter meter;
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& worker : workers) worker.join();
    if (failed) fail("an operation failed while it was measured");
    return meter.done(static_cast<double>(total.load()));
}

}  // namespace bench
