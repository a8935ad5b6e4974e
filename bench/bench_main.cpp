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

// What each run measured: nanoseconds per iteration and requests per second, the median of
// repetitions when there are several.
struct Measured {
    double ns = 0;
    double per_second = 0;
    double cpu_ns = 0;   // kCpuPerRequest, where the benchmark counts it
    double blocked = 0;  // kBlockedPerRequest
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
            m.median = median;
        }
    }
    std::map<Key, Measured> results;
};

struct Figure {
    const char* what;
    Key measured;
    Key anchor;
    bool throughput;  // compare requests per second, else time per request
    const char* goal;
};

void print_summary(const std::map<Key, Measured>& results) {
    const Figure figures[] = {
        {"null request, 1 board, vs ioctl(FIONREAD)", {kNullRequest, 1}, {kPipeFionread, 1}, false, "<= 1.0x"},
        {"the same beside an idle 3-board machine", {kNullRequestBesideIdle, 1}, {kPipeFionread, 1}, false,
         "<= 1.0x"},
        {"beside an idle machine vs alone", {kNullRequestBesideIdle, 1}, {kNullRequest, 1}, false, "1.0x (noise)"},
        {"2 clients on 2 boards vs 1 (throughput)", {kNullRequestOwnBoards, 2}, {kNullRequestOwnBoards, 1}, true, ""},
        {"4 clients on 4 boards vs 1 (throughput)", {kNullRequestOwnBoards, 4}, {kNullRequestOwnBoards, 1}, true, ""},
        {"8 clients on 8 boards vs 1 (throughput)", {kNullRequestOwnBoards, 8}, {kNullRequestOwnBoards, 1}, true,
         ">= 4x"},
        {"log line vs bare open-append-close", {kLogLine, 1}, {kOpenAppendClose, 1}, false, "<= 1.3x"},
    };
    std::printf("\n%-45s %14s %14s %8s  %s\n", "figure", "measured", "anchor", "ratio", "goal");
    for (const Figure& f : figures) {
        auto m = results.find(f.measured);
        auto a = results.find(f.anchor);
        if (m == results.end() || a == results.end()) continue;  // filtered out of this run
        double measured = f.throughput ? m->second.per_second : m->second.ns;
        double anchor = f.throughput ? a->second.per_second : a->second.ns;
        const char* unit = f.throughput ? "/s" : "ns";
        std::printf("%-45s %12.0f%s %12.0f%s %7.2fx  %s\n", f.what, measured, unit, anchor, unit,
                    anchor > 0 ? measured / anchor : 0.0, f.goal);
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
    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_summary(reporter.results);
    benchmark::Shutdown();
    return 0;
}
