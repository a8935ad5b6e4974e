// The null request (the trace mask read back at mask 0) against a system call that does as
// little, alone and beside an idle machine, and with several clients on boards of their own.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "bench/bench_clients.h"
#include "bench/benchmarks.h"

namespace bench {

namespace {

std::unique_ptr<ClientMachine> g_clients;
std::unique_ptr<ClientMachine> g_idle;

void one_board(const benchmark::State&) { g_clients = std::make_unique<ClientMachine>(1, 0); }
void one_board_beside_idle_machine(const benchmark::State&) {
    g_idle = std::make_unique<ClientMachine>(3, 0);
    g_clients = std::make_unique<ClientMachine>(1, 0);
}
void eight_boards(const benchmark::State&) { g_clients = std::make_unique<ClientMachine>(8, 0); }
void drop_machines(const benchmark::State&) {
    g_clients.reset();
    g_idle.reset();
}

void pipe_fionread(benchmark::State& state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("no pipe");
    for (auto _ : state) {
        int pending = 0;
        ::ioctl(fds[0], FIONREAD, &pending);
        benchmark::DoNotOptimize(pending);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

void null_request(benchmark::State& state) {
    for (auto _ : state)
        if (!g_clients->null_request(0)) state.SkipWithError("the request failed");
}

// What the calling thread has used so far: CPU time and the times it blocked (voluntary
// context switches). Both are the thread's own, so other work on the machine hardly moves them.
struct ThreadUse {
    double cpu_ns;
    double blocked;
};
ThreadUse thread_use() {
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {cpu.tv_sec * 1e9 + static_cast<double>(cpu.tv_nsec), static_cast<double>(usage.ru_nvcsw)};
}

// Each thread is the client of its own board. Besides the throughput, each thread's CPU time and
// blocking per request, averaged over the threads: on a machine busy with other work these show
// whether clients of different boards still slow each other down.
void null_request_on_own_board(benchmark::State& state) {
    auto board = static_cast<unsigned>(state.thread_index());
    const ThreadUse before = thread_use();
    for (auto _ : state)
        if (!g_clients->null_request(board)) state.SkipWithError("the request failed");
    const ThreadUse after = thread_use();
    state.SetItemsProcessed(state.iterations());
    const double requests = std::max<double>(1, static_cast<double>(state.iterations()));
    state.counters[kCpuPerRequest] =
        benchmark::Counter((after.cpu_ns - before.cpu_ns) / requests, benchmark::Counter::kAvgThreads);
    state.counters[kBlockedPerRequest] =
        benchmark::Counter((after.blocked - before.blocked) / requests, benchmark::Counter::kAvgThreads);
}

}  // namespace

void register_request_benchmarks() {
    benchmark::RegisterBenchmark(kPipeFionread, pipe_fionread);
    benchmark::RegisterBenchmark(kNullRequest, null_request)->Setup(one_board)->Teardown(drop_machines);
    benchmark::RegisterBenchmark(kNullRequestBesideIdle, null_request)
        ->Setup(one_board_beside_idle_machine)
        ->Teardown(drop_machines);
    benchmark::RegisterBenchmark(kNullRequestOwnBoards, null_request_on_own_board)
        ->Setup(eight_boards)
        ->Teardown(drop_machines)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->Threads(8)
        ->UseRealTime();
}

}  // namespace bench
