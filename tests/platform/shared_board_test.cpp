// Many client processes on one board at once: the board's mutex, the interrupt path and the
// waits of the stand-in kernel are shared by all of them, and every one of them gets through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "include/kx7350_ioctl.h"
#include "platform/machine.h"
#include "tests/faults/board_client.h"

namespace {

using platform::Machine;
using platform::MachineConfig;
using reliability::BoardClient;
using reliability::kNoEvent;

constexpr unsigned kProcesses = 8;
constexpr unsigned kClientRounds = 150;

struct Progress {
    std::atomic<unsigned> rounds{0};
    std::atomic<unsigned> failures{0};
};

// One client's rounds: the trace-mask read (the board mutex held a moment), and an empty render
// woken in its sync (the interrupt path from the board to this client).
void client_rounds(Machine& machine, Progress& progress) {
    BoardClient client(machine.create_process(), 0);
    if (!client.valid()) {
        progress.failures += kClientRounds;
        return;
    }
    for (unsigned round = 0; round < kClientRounds; ++round) {
        Kx7350_debug_data mask{};
        mask.status = reliability::kUnanswered;
        bool ok = client.request(KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &mask) == STATUS_SUCCESS && mask.status == 0;
        Kx7350_dr_render render = client.render(kNoEvent, kNoEvent);
        ok = ok && render.status == KX7350_DR_OK && client.sync({render.render_id}).status == KX7350_DR_OK;
        if (!ok) ++progress.failures;
        ++progress.rounds;
    }
    client.close();
}

TEST(SharedBoard, EveryProcessOnOneBoardGetsThrough) {
    MachineConfig config;
    config.boards.resize(1);
    Machine machine(std::move(config));
    ASSERT_EQ(machine.load_driver(), STATUS_SUCCESS);

    std::vector<Progress> progress(kProcesses);
    std::mutex mutex;
    std::condition_variable finished;
    unsigned done = 0;
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < kProcesses; ++i)
        clients.emplace_back([&, i] {
            client_rounds(machine, progress[i]);
            std::lock_guard lock(mutex);
            ++done;
            finished.notify_all();
        });

    // A client that never gets the board would leave the test waiting for ever: after a deadline
    // far beyond any load of this machine, the process ends with each client's count on record.
    {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::minutes(5), [&] { return done == kProcesses; })) {
            for (unsigned i = 0; i < kProcesses; ++i)
                std::fprintf(stderr, "client %u: %u of %u rounds\n", i, progress[i].rounds.load(), kClientRounds);
            std::fprintf(stderr, "a client on the shared board never got through\n");
            std::abort();
        }
    }
    for (auto& client : clients) client.join();
    for (unsigned i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(progress[i].rounds.load(), kClientRounds) << "client " << i;
        EXPECT_EQ(progress[i].failures.load(), 0u) << "client " << i;
    }
    machine.unload_driver();
}

}  // namespace
