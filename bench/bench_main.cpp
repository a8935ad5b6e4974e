// kx7350_bench: what a client pays for the stand-in system. Each figure is measured next to its
// anchor, in turn, round after round in one run; the table at the end gives per figure the median
// of the ratios of the rounds and their range, the medians of figure and anchor, and the CPU time
// and context switches per operation behind them.
//
//   kx7350_bench [--rounds=N] [--sample_seconds=S] [Google Benchmark flags]
//   e.g. --benchmark_filter=one_board to run only the figures whose pair name matches
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/figures.h"

namespace bench {

namespace {

// Overridden by --rounds, never below 1.
int g_rounds = 5;
// Filled by add_pair and add_row while main calls the register functions, and never changed once
// the benchmarks are registered.
std::vector<Pair> g_pairs;
std::vector<Row> g_rows;

// Entry r of figure and of anchor come from the same round, which is what makes a per-round ratio
// meaningful.
struct Measured {
    std::vector<Sample> figure;
    std::vector<Sample> anchor;
};
// Keyed by pair name; a pair the benchmark filter left out has no entry, and print_table skips its
// rows.
std::map<std::string, Measured> g_results;

// The first three fields of /proc/loadavg; if the file cannot be read, the result is just the two
// separating spaces.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Returns the text after the colon and its following space on the first line that starts with
// "model name".
std::string processor() {
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

// Figure and anchor in turn, the order changing every round, so that a drift of the machine
// during the run falls on both alike.
void run_pair(const Pair& pair) {
    if (pair.setup) pair.setup();
    // Reset so that a second run of the same pair replaces its samples instead of appending to
    // them.
    Measured& m = g_results[pair.name];
    m = Measured{};
    for (int round = 0; round < g_rounds; ++round) {
        // Even rounds measure the anchor first and odd rounds the figure first; with 5 rounds the
        // anchor leads three times.
        if (round % 2 == 0) {
            m.anchor.push_back(pair.anchor());
            m.figure.push_back(pair.figure());
        } else {
            m.figure.push_back(pair.figure());
            m.anchor.push_back(pair.anchor());
        }
    }
    // Teardown runs only after every round, so all rounds share the one set-up machine.
    if (pair.teardown) pair.teardown();
}

// Ops are clamped to at least 1 so an empty sample cannot divide by zero. For bytes: 10 ops of 128
// MiB in 2 s give 10 * 134217728 / 2 / 1048576 = 640 MiB/s.
double value_of(const Sample& s, const Row& row) {
    const double ops = std::max(1.0, s.ops);
    switch (row.quantity) {
        case Quantity::time: return s.wall_ns / ops;
        case Quantity::throughput: return ops / (s.wall_ns / 1e9);
        case Quantity::bytes: return ops * row.bytes_per_op / (s.wall_ns / 1e9) / (1 << 20);
        case Quantity::p50: return s.p50_ns;
        case Quantity::p99: return s.p99_ns;
        case Quantity::cpu: return s.cpu_ns / ops;
    }
    return 0;
}

// Takes its argument by value, so sorting never reorders the caller's vector. For {3, 1, 2, 4} it
// sorts to 1, 2, 3, 4 and returns (2 + 3) / 2 = 2.5; an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// 2500000 ns prints as "2.5 ms", 1500 ns as "1.50 us", and 999 ns as "999 ns".
std::string format_time(double ns) {
    char text[32];
    if (ns >= 1e6)
        std::snprintf(text, sizeof text, "%.1f ms", ns / 1e6);
    else if (ns >= 1e3)
        std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.0f ns", ns);
    return text;
}

// 250000 operations per second print as "250.0 k/s". Time, percentiles and CPU all fall through to
// format_time.
std::string format_value(double value, Quantity quantity) {
    char text[32];
    switch (quantity) {
        case Quantity::throughput:
            if (value >= 1e6)
                std::snprintf(text, sizeof text, "%.2f M/s", value / 1e6);
            else
                std::snprintf(text, sizeof text, "%.1f k/s", value / 1e3);
            return text;
        case Quantity::bytes:
            std::snprintf(text, sizeof text, "%.0f MiB/s", value);
            return text;
        default:
            return format_time(value);
    }
}

// Rows print in registration order, and several rows may read the same pair under different
// quantities.
void print_table() {
    std::printf("\n| figure | goal | measured | anchor | ratio, median (range) | CPU/op, figure / anchor | "
                "switches/op, figure / anchor |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Row& row : g_rows) {
        auto found = g_results.find(row.pair);
        if (found == g_results.end()) continue;  // filtered out of this run
        const Measured& m = found->second;
        std::vector<double> ratios, figures, anchors, figure_cpu, anchor_cpu, figure_switches, anchor_switches;
        // Rounds are paired only up to the shorter of the two lists.
        for (std::size_t r = 0; r < m.figure.size() && r < m.anchor.size(); ++r) {
            const double f = value_of(m.figure[r], row);
            const double a = value_of(m.anchor[r], row);
            figures.push_back(f);
            anchors.push_back(a);
            // For time and cpu a ratio below 1 favours the figure; for throughput and bytes a
            // ratio above 1 does. A non-positive anchor value gives 0.
            ratios.push_back(a > 0 ? f / a : 0);
            // CPU time and switches per operation are taken from the raw samples, whatever the
            // row's quantity.
            const double fops = std::max(1.0, m.figure[r].ops), aops = std::max(1.0, m.anchor[r].ops);
            figure_cpu.push_back(m.figure[r].cpu_ns / fops);
            anchor_cpu.push_back(m.anchor[r].cpu_ns / aops);
            figure_switches.push_back(m.figure[r].switches / fops);
            anchor_switches.push_back(m.anchor[r].switches / aops);
        }
        if (ratios.empty()) continue;
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("| %s | %s | %s | %s | %.2fx (%.2f-%.2f) | %s / %s | %.2f / %.2f |\n", row.what.c_str(),
                    row.goal.empty() ? "-" : row.goal.c_str(), format_value(median(figures), row.quantity).c_str(),
                    format_value(median(anchors), row.quantity).c_str(), median(ratios), *low, *high,
                    format_time(median(figure_cpu)).c_str(), format_time(median(anchor_cpu)).c_str(),
                    median(figure_switches), median(anchor_switches));
    }
    // A second listing with every round's ratio in order, so a drifting round can be spotted.
    std::printf("\nRatios per round:\n");
    for (const Row& row : g_rows) {
        auto found = g_results.find(row.pair);
        if (found == g_results.end()) continue;
        std::printf("  %-70s", row.what.c_str());
        const Measured& m = found->second;
        for (std::size_t r = 0; r < m.figure.size() && r < m.anchor.size(); ++r) {
            const double a = value_of(m.anchor[r], row);
            std::printf(" %.2f", a > 0 ? value_of(m.figure[r], row) / a : 0);
        }
        std::printf("\n");
    }
}

// Takes the program's own flags out of the command line before Google Benchmark sees it.
void take_own_flags(int* argc, char** argv) {
    // Compacts argv in place, keeping argv[0]: "prog --rounds=7 --benchmark_filter=x" leaves argc
    // 2 with "--benchmark_filter=x". Unparsable values make atoi or atof return 0, which is
    // clamped to 1 round or 0.01 s.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            g_rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--sample_seconds=", 17) == 0)
            set_sample_seconds(std::max(0.01, std::atof(argv[i] + 17)));
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
}

}  // namespace

void add_pair(Pair pair) { g_pairs.push_back(std::move(pair)); }
void add_row(Row row) { g_rows.push_back(std::move(row)); }

}  // namespace bench

int main(int argc, char** argv) {
    std::string command;
    // Captured before the program's own flags are stripped, so the printed header shows the full
    // command.
    for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
    // Must come before benchmark::Initialize; otherwise ReportUnrecognizedArguments would reject
    // --rounds and --sample_seconds.
    bench::take_own_flags(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Registration order is the order in which pairs run, and each pair's teardown has already run
    // before the next pair's set-up.
    bench::register_request_pairs();
    bench::register_log_pairs();
    bench::register_transfer_pairs();
    bench::register_wake_pairs();
    bench::register_alloc_pairs();
    // The lambda keeps a reference into g_pairs, which stays valid because nothing is added to the
    // vector after this loop.
    for (const bench::Pair& pair : bench::g_pairs)
        benchmark::RegisterBenchmark(pair.name.c_str(),
                                     [&pair](benchmark::State& state) {
                                         // A single iteration runs every round of the pair; the
                                         // table is built from g_results, not from Google
                                         // Benchmark's own timing.
                                         for (auto _ : state) bench::run_pair(pair);
                                     })
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();

    const std::time_t started = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&started));
    // Taken both before and after the run, so the load of the host during the run can be judged.
    const std::string load_before = bench::load_average();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%s\n%s, %ld processors, %s; %d rounds of %.2f s samples\n", command.c_str(),
                bench::processor().c_str(), sysconf(_SC_NPROCESSORS_ONLN), date, bench::g_rounds,
                bench::sample_seconds());
    std::printf("load average before: %s, after: %s\n", load_before.c_str(), bench::load_average().c_str());
    bench::print_table();
    benchmark::Shutdown();
    return 0;
}
