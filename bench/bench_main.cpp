// kx7350_bench: what a client pays for the stand-in system, each figure next to an anchor
// measured in the same run, then a summary of the ratios and their goals.
//
//   kx7350_bench [Google Benchmark flags]   e.g. --benchmark_repetitions=5 for medians
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "bench/benchmarks.h"

namespace bench {

namespace {

// What each run measured: nanoseconds per iteration, items and bytes per second and the
// percentiles of single round trips, the median of repetitions when there are several.
struct Measured {
    double ns = 0;
    double per_second = 0;
    double cpu_ns = 0;   // kCpuPerRequest, where the benchmark counts it
    double blocked = 0;  // kBlockedPerRequest
    double bytes_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    bool median = false;
};

double counter(const benchmark::BenchmarkReporter::Run& run, const char* name) {
    auto found = run.counters.find(name);
    return found == run.counters.end() ? 0 : static_cast<double>(found->second);
}
using Key = std::pair<std::string, int>;  // benchmark name, threads

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate;
            if (median && run.aggregate_name != "median") continue;
            Measured& m = results[Key(run.run_name.function_name, static_cast<int>(run.threads))];
            if (m.median && !median) continue;
            m.ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            m.per_second = counter(run, "items_per_second");
            m.cpu_ns = counter(run, kCpuPerRequest);
            m.blocked = counter(run, kBlockedPerRequest);
            m.bytes_per_second = counter(run, "bytes_per_second");
            m.p50_us = counter(run, "p50_us");
            m.p99_us = counter(run, "p99_us");
            m.median = median;
        }
    }
    std::map<Key, Measured> results;
};

// The quantity a figure compares.
enum class Quantity { time, items, bytes, p50, p99 };

struct Figure {
    const char* what;
    Key measured;
    Key anchor;
    Quantity quantity;
    const char* goal;
};

double value_of(const Measured& m, Quantity q) {
    switch (q) {
        case Quantity::time: return m.ns;
        case Quantity::items: return m.per_second;
        case Quantity::bytes: return m.bytes_per_second / (1 << 20);
        case Quantity::p50: return m.p50_us;
        case Quantity::p99: return m.p99_us;
    }
    return 0;
}

const char* unit_of(Quantity q) {
    switch (q) {
        case Quantity::time: return "ns";
        case Quantity::items: return "/s";
        case Quantity::bytes: return "MiB/s";
        case Quantity::p50:
        case Quantity::p99: return "us";
    }
    return "";
}

void print_summary(const std::map<Key, Measured>& results) {
    const Figure figures[] = {
        {"null request, 1 board, vs ioctl(FIONREAD)", {kNullRequest, 1}, {kPipeFionread, 1}, Quantity::time, "<= 1.0x"},
        {"the same beside an idle 3-board machine", {kNullRequestBesideIdle, 1}, {kPipeFionread, 1}, Quantity::time,
         "<= 1.0x"},
        {"beside an idle machine vs alone", {kNullRequestBesideIdle, 1}, {kNullRequest, 1}, Quantity::time,
         "1.0x (noise)"},
        {"2 clients on 2 boards vs 1 (throughput)", {kNullRequestOwnBoards, 2}, {kNullRequestOwnBoards, 1},
         Quantity::items, ""},
        {"4 clients on 4 boards vs 1 (throughput)", {kNullRequestOwnBoards, 4}, {kNullRequestOwnBoards, 1},
         Quantity::items, ""},
        {"8 clients on 8 boards vs 1 (throughput)", {kNullRequestOwnBoards, 8}, {kNullRequestOwnBoards, 1},
         Quantity::items, ">= 4x"},
        {"log line vs bare open-append-close", {kLogLine, 1}, {kOpenAppendClose, 1}, Quantity::time, "<= 1.3x"},
        {"log lines per second, default mask", {kLogLine, 1}, {kOpenAppendClose, 1}, Quantity::items, ""},
        {"64 MiB scattered pages vs memcpy 4 KiB", {kTransferScattered, 1}, {kMemcpyPages, 1}, Quantity::bytes,
         ">= 0.8x"},
        {"64 MiB host buffer vs one memcpy", {kTransferContiguous, 1}, {kMemcpyBlock, 1}, Quantity::bytes, ">= 0.8x"},
        {"empty render woken in sync, p50", {kRenderWake, 1}, {kConditionVariableWake, 1}, Quantity::p50, "<= 2.5x"},
        {"empty render woken in sync, p99", {kRenderWake, 1}, {kConditionVariableWake, 1}, Quantity::p99, "<= 2.5x"},
        {"alloc + compaction, 1024 MB vs 256 MB", {kAllocLargeBoard, 1}, {kAllocSmallBoard, 1}, Quantity::time,
         "1.0x (noise)"},
    };
    std::printf("\n%-45s %17s %17s %8s  %s\n", "figure", "measured", "anchor", "ratio", "goal");
    for (const Figure& f : figures) {
        auto m = results.find(f.measured);
        auto a = results.find(f.anchor);
        if (m == results.end() || a == results.end()) continue;  // filtered out of this run
        double measured = value_of(m->second, f.quantity);
        double anchor = value_of(a->second, f.quantity);
        const double ratio = anchor > 0 ? measured / anchor : 0.0;
        const char* unit = unit_of(f.quantity);
        if (f.quantity == Quantity::time && anchor >= 1e6) {  // rounds of milliseconds
            measured /= 1e6;
            anchor /= 1e6;
            unit = "ms";
        }
        std::printf("%-45s %12.1f%-5s %12.1f%-5s %7.2fx  %s\n", f.what, measured, unit, anchor, unit, ratio, f.goal);
    }
    // Each client's own cost per request, which other work on the machine hardly changes: flat
    // CPU time and no blocking as clients are added mean the clients share nothing that slows them.
    const int client_counts[] = {1, 2, 4, 8};
    auto one = results.find(Key(kNullRequestOwnBoards, 1));
    if (one == results.end()) return;
    std::printf("\n%-45s %14s %14s %8s\n", "clients on their own boards", "CPU/request", "blocked/req", "CPU vs 1");
    for (int clients : client_counts) {
        auto m = results.find(Key(kNullRequestOwnBoards, clients));
        if (m == results.end()) continue;
        std::printf("%-45d %12.0fns %14.3f %7.2fx\n", clients, m->second.cpu_ns, m->second.blocked,
                    one->second.cpu_ns > 0 ? m->second.cpu_ns / one->second.cpu_ns : 0.0);
    }
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::register_request_benchmarks();
    bench::register_log_benchmarks();
    bench::register_transfer_benchmarks();
    bench::register_wake_benchmarks();
    bench::register_alloc_benchmarks();
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_summary(reporter.results);
    benchmark::Shutdown();
    return 0;
}
