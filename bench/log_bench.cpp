// One trace-log line at the default mask (the log file opened, appended to and closed, as the
// trace log does for every line) against a bare open-append-close of the same file.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_clients.h"
#include "bench/benchmarks.h"
#include "core/records.h"

namespace bench {

namespace {

constexpr std::string_view kLogFile = "\\??\\C:\\kx7350log.txt";

std::unique_ptr<ClientMachine> g_machine;

void loaded_machine(const benchmark::State&) { g_machine = std::make_unique<ClientMachine>(1, std::nullopt); }
void drop_machine(const benchmark::State&) { g_machine.reset(); }

const kx7350_log_site kSite{nullptr, KX7350_PRIVATE_OPEN, 4u * KX7350_MODULE_DEBUG, "kx7350_bench_line"};

void log_line(benchmark::State& state) {
    platform::Machine::KernelThread kernel(g_machine->machine());
    if (!kx7350_log_enabled(kSite.shift, LOG_INFO)) fail("the default trace mask leaves the line out");
    uint32_t n = 0;
    for (auto _ : state) kx7350_log_emit(kSite, LOG_INFO, "bench line %u\n", n++);
    state.SetItemsProcessed(state.iterations());
}

// The same file, and a line as long as the driver's.
void open_append_close(benchmark::State& state) {
    platform::Machine& machine = g_machine->machine();
    std::filesystem::path path = machine.host_path(kLogFile);
    std::size_t before = machine.read_file(kLogFile).size();
    {
        platform::Machine::KernelThread kernel(machine);
        kx7350_log_emit(kSite, LOG_INFO, "bench line %u\n", 0u);
    }
    std::string line(machine.read_file(kLogFile).size() - before - 2, 'x');
    line += "\r\n";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_log_benchmarks() {
    benchmark::RegisterBenchmark(kOpenAppendClose, open_append_close)
        ->Setup(loaded_machine)
        ->Teardown(drop_machine)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(kLogLine, log_line)
        ->Setup(loaded_machine)
        ->Teardown(drop_machine)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
