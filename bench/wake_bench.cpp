// An empty render sent and the client woken in the sync request once it has run, against the
// same shape done natively: work handed to another thread through a condition variable and the
// caller sleeping on one until that thread says it is done. Each round trip is timed on its own;
// the 50th and 99th percentiles go into the counters p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/benchmarks.h"
#include "include/kx7350_ioctl.h"

namespace bench {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

using Clock = std::chrono::steady_clock;

void percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

std::unique_ptr<ClientMachine> g_machine;
uint32_t g_set = 0;  // the client's empty buffer set

void render_machine(const benchmark::State&) {
    g_machine = std::make_unique<ClientMachine>(1, 0);
    platform::Process& client = *g_machine->client(0).process;
    Kx7350_dr_all_buffers_data set{};
    for (auto& b : set.buffers) b.buffer_id = kNone;
    for (auto& l : set.luts) l.buffer_id = kNone;
    g_set = client.alloc(sizeof set);
    client.write(g_set, &set, sizeof set);
}
void drop_machine(const benchmark::State&) { g_machine.reset(); }

void empty_render_then_sync(benchmark::State& state) {
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        Kx7350_dr_render render{};
        render.lut_load_id = render.load_id = render.unload_id = kNone;
        render.all_buffers_data = g_set;
        if (!g_machine->send(0, KX7350_DR_IOCTL_RENDER, &render) || render.status != KX7350_DR_OK ||
            g_machine->sync(0, render.render_id) != KX7350_DR_OK) {
            state.SkipWithError("the render or its sync failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    percentiles(state, micros);
}

// A worker thread that answers each request through condition variables.
void condition_variable_round_trip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable to_worker, to_caller;
    uint64_t asked = 0, done = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            to_worker.wait(lock, [&] { return stop || asked != done; });
            if (stop) return;
            done = asked;
            to_caller.notify_one();
        }
    });
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_lock lock(mutex);
        ++asked;
        to_worker.notify_one();
        to_caller.wait(lock, [&] { return done == asked; });
        lock.unlock();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    to_worker.notify_one();
    worker.join();
    percentiles(state, micros);
}

}  // namespace

void register_wake_benchmarks() {
    benchmark::RegisterBenchmark(kConditionVariableWake, condition_variable_round_trip)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(kRenderWake, empty_render_then_sync)
        ->Setup(render_machine)
        ->Teardown(drop_machine)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
}

}  // namespace bench
