// The benchmark's figures: each measured next to its anchor, in turn, several rounds in one run,
// so that both see the same moment of the machine. A ratio is taken per round; the table gives
// its median and range with the wall and CPU time behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One measurement of a figure or of its anchor: `ops` operations in `wall_ns` of wall time,
// using `cpu_ns` of CPU time in the whole process (every thread of the machine included) and
// `switches` context switches of the process; with the 50th and 99th percentiles of the single
// operations where they were timed one by one.
struct Sample {
    double ops = 0;
    double wall_ns = 0;
    double cpu_ns = 0;
    double switches = 0;
    double p50_ns = 0;
    double p99_ns = 0;
};

// A figure and its anchor: made ready once, then measured in turn round after round.
struct Pair {
    std::string name;
    std::function<void()> setup;
    std::function<Sample()> figure;
    std::function<Sample()> anchor;
    std::function<void()> teardown;
};

// What a table row compares.
enum class Quantity {
    time,        // wall time per operation (lower is better)
    throughput,  // operations per second
    bytes,       // MiB per second; an operation moves `bytes_per_op`
    p50,         // median of single operations
    p99,
    cpu,         // process CPU time per operation
};

struct Row {
    std::string what;
    std::string pair;
    Quantity quantity;
    std::string goal;  // as the table shows it; empty: none
    double bytes_per_op = 0;
};

// The pairs of each area, registered in the order they run, and the table's rows.
void add_pair(Pair pair);
void add_row(Row row);

void register_request_pairs();
void register_log_pairs();
void register_transfer_pairs();
void register_wake_pairs();
void register_alloc_pairs();

// ---- Measuring ----
// How long a sample runs at least (seconds), and the rounds per pair; set from the command line.
double sample_seconds();
void set_sample_seconds(double seconds);

// Runs `op` (true: done, false: failed) again and again for at least `seconds` and `min_ops`
// operations; with `each` every operation is timed for the percentiles.
Sample run_for(const std::function<bool()>& op, double seconds, uint64_t min_ops = 1, bool each = false);
Sample run_for(const std::function<bool()>& op) ;
// `threads` threads run op(thread) at once for at least `seconds`: operations per second of all
// of them together.
Sample run_threads(unsigned threads, const std::function<bool(unsigned)>& op, double seconds);

// Stops the program with a message: a figure whose set-up or operation failed measures nothing.
[[noreturn]] void fail(const std::string& what);

}  // namespace bench
