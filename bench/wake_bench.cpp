// An empty render sent and the client woken in the sync request once it has run, against the
// same shape done natively: work handed to another thread through a condition variable and the
// caller sleeping on one until that thread says it is done. Each round trip is timed on its own
// for the 50th and 99th percentiles.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/figures.h"
#include "include/kx7350_ioctl.h"

namespace bench {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

std::unique_ptr<ClientMachine> g_machine;
uint32_t g_set = 0;  // the client's empty buffer set

void render_machine() {
    g_machine = std::make_unique<ClientMachine>(1, 0);
    platform::Process& client = *g_machine->client(0).process;
    Kx7350_dr_all_buffers_data set{};
    for (auto& b : set.buffers) b.buffer_id = kNone;
    for (auto& l : set.luts) l.buffer_id = kNone;
    g_set = client.alloc(sizeof set);
    client.write(g_set, &set, sizeof set);
}

bool empty_render_then_sync() {
    Kx7350_dr_render render{};
    render.lut_load_id = render.load_id = render.unload_id = kNone;
    render.all_buffers_data = g_set;
    return g_machine->send(0, KX7350_DR_IOCTL_RENDER, &render) && render.status == KX7350_DR_OK &&
           g_machine->sync(0, render.render_id) == KX7350_DR_OK;
}

// A worker thread that answers each request through condition variables.
class ConditionVariableWorker {
public:
    ConditionVariableWorker()
        : worker_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  to_worker_.wait(lock, [&] { return stop_ || asked_ != done_; });
                  if (stop_) return;
                  done_ = asked_;
                  to_caller_.notify_one();
              }
          }) {}
    ~ConditionVariableWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        to_worker_.notify_one();
        worker_.join();
    }
    bool round_trip() {
        std::unique_lock lock(mutex_);
        ++asked_;
        to_worker_.notify_one();
        to_caller_.wait(lock, [&] { return done_ == asked_; });
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable to_worker_, to_caller_;
    uint64_t asked_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

std::unique_ptr<ConditionVariableWorker> g_worker;

}  // namespace

void register_wake_pairs() {
    add_pair({"empty_render_then_sync",
              [] {
                  render_machine();
                  g_worker = std::make_unique<ConditionVariableWorker>();
              },
              [] { return run_for(empty_render_then_sync, sample_seconds(), 1, true); },
              [] { return run_for([] { return g_worker->round_trip(); }, sample_seconds(), 1, true); },
              [] {
                  g_worker.reset();
                  g_machine.reset();
              }});
    add_row({"empty render to client woken in sync, p50, vs condition-variable round trip", "empty_render_then_sync",
             Quantity::p50, "<= 2.5x"});
    add_row({"the same, p99", "empty_render_then_sync", Quantity::p99, "<= 2.5x"});
    add_row({"the same: CPU time per round trip", "empty_render_then_sync", Quantity::cpu, ""});
}

}  // namespace bench
