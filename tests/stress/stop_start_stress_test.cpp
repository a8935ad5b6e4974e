// Stop, start and power cycles of several boards while client threads of several processes open
// and close the boards and send them requests. No handle is held across a successful stop, every
// request ends with a status, each kind of work gets done (a stall cannot pass quietly), and the
// driver leaves nothing behind after unload. Bounded by iteration counts, with a wall-time guard.
//
// The clients' choices come from a seed, printed and taken from KX7350_STRESS_SEED to replay; the
// interleaving of the threads is not replayed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hwctl/events.h"
#include "tests/shell/shell_fixture.h"
#include "tests/stress/stress_client.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kBoards = 3;
constexpr unsigned kProcesses = 3;
constexpr unsigned kClientsPerProcess = 3;
constexpr unsigned kClientIterations = 40;  // at least, and on while the board thread works
// Per board, round by round: a successful stop followed by a start, or a power cycle.
constexpr bool kPowerRound[] = {false, false, true, false, false, true};
constexpr unsigned kRounds = sizeof kPowerRound / sizeof kPowerRound[0];
constexpr unsigned kPowerCyclesPerBoard = 2;
constexpr unsigned kStopsPerBoard = kRounds - kPowerCyclesPerBoard;
constexpr auto kWallGuard = 120s;  // only a stall reaches it
constexpr uint64_t kMinRequestsPerKind = 5;

enum Kind {
    kOpen,
    kClose,
    kSelect,
    kConfiguration,
    kTraceMask,
    kReset,
    kSync,
    kAbort,
    kStop,
    kStart,
    kPower,
    kKinds
};
constexpr const char* kKindName[kKinds] = {"open",       "close", "select",     "configuration",
                                           "trace mask", "reset", "sync",       "abort",
                                           "stop",       "start", "power cycle"};

// A handle's life as the client saw it, on one sequence that the board thread shares: certainly
// open in the driver from `opened` (after the create returned) to `closing` (before the close).
struct HandleLife {
    unsigned board;
    uint64_t opened;
    uint64_t closing;
};
// A board certainly stopped from `stopped` (after the stop returned) to `starting`.
struct StoppedSpan {
    unsigned board;
    uint64_t stopped;
    uint64_t starting;
};

class StopStartStressTest : public ShellTest {
  protected:
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> done[kKinds] = {};
    std::atomic<bool> board_work_over{false};
    std::atomic<unsigned> unanswered{0};  // requests whose record came back without a status
    Clock::time_point guard;

    uint64_t tick() { return sequence.fetch_add(1, std::memory_order_seq_cst); }
    bool past_guard() const { return Clock::now() > guard; }

    // Sends `record` and counts it when the driver did not answer it.
    template <typename Record>
    bool answered(Process& process, uint32_t address, Handle handle, uint32_t code,
                  Record* record) {
        const bool ok = stress::answered(process, address, handle, code, record);
        if (!ok) unanswered.fetch_add(1);
        return ok;
    }

    void one_request(Process& process, uint32_t address, Handle handle, unsigned board,
                     std::mt19937& rng) {
        const auto kind = static_cast<Kind>(kSelect + rng() % (kAbort - kSelect + 1));
        bool ok = false;
        switch (kind) {
            case kSelect: {
                Kx7350_dr_board_select record{};
                ok = answered(process, address, handle, KX7350_DR_IOCTL_BOARD_COUNT, &record);
                break;
            }
            case kConfiguration: {
                Kx7350_dr_configuration record{};
                ok = answered(process, address, handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &record);
                break;
            }
            case kTraceMask: {
                // The mask is written back as it was read, so the log keeps its lines.
                Kx7350_debug_data record{};
                ok = answered(process, address, handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &record) &&
                     answered(process, address, handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &record);
                break;
            }
            case kReset: {
                Kx7350_dr_hw_reset record{};
                switch (rng() % 3) {
                    case 0:
                        record.full = 1;
                        break;
                    case 1:
                        record.load = 1;
                        break;
                    default:
                        record.unload = 1;
                        break;
                }
                ok = answered(process, address, handle, KX7350_DR_IOCTL_HW_RESET, &record);
                break;
            }
            case kSync: {
                // Events of this board and of another one, stopped or started: the sync moves
                // between the boards' mutexes while their stops and starts run.
                Kx7350_dr_sync record{};
                record.mode = KX7350_DR_SYNC_MODE_ALL;
                record.timeout = 0;
                record.count = 2;
                record.events[0].event_id =
                    kx7350_event_id_make(0, rng() & 0xFF, board, rng() & 0x3F);
                record.events[1].event_id =
                    kx7350_event_id_make(0, rng() & 0xFF, rng() % kBoards, rng() & 0x3F);
                ok = answered(process, address, handle, KX7350_DR_IOCTL_SYNC, &record);
                break;
            }
            default: {
                Kx7350_dr_abort record{};
                record.event_id = kx7350_event_id_make(0, rng() & 0xFF, board, rng() & 0x3F);
                ok = answered(process, address, handle, KX7350_DR_IOCTL_ABORT, &record);
                break;
            }
        }
        if (ok) done[kind].fetch_add(1);
    }

    std::vector<HandleLife> run_client(Process& process, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<HandleLife> lives;
        const uint32_t address = process.alloc(sizeof(Kx7350_dr_sync));
        for (unsigned i = 0; (i < kClientIterations || !board_work_over.load()) && !past_guard();
             ++i) {
            const unsigned board = rng() % kBoards;
            Handle handle = kx7350_test::open_board(process, board);
            if (handle.valid()) {
                done[kOpen].fetch_add(1);
                HandleLife life{board, tick(), 0};
                for (unsigned n = 1 + rng() % 3; n > 0; --n)
                    one_request(process, address, handle, board, rng);
                life.closing = tick();
                process.close(handle);
                done[kClose].fetch_add(1);
                lives.push_back(life);
            }
            // Pacing only: gaps between handles in which a stop query can find none.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        }
        process.free(address);
        return lives;
    }

    std::vector<StoppedSpan> run_board_work() {
        std::vector<StoppedSpan> spans;
        for (unsigned round = 0; round < kRounds && !past_guard(); ++round) {
            for (unsigned board = 0; board < kBoards && !past_guard(); ++board) {
                if (kPowerRound[round]) {
                    // The board stops answering for a while: the clients' full resets mark it
                    // failed and their opens are refused after claiming a slot. Then it answers
                    // again and goes down and back to full power with handles open: the return
                    // to full power resets it and clears the mark.
                    machine->board(board).kill();
                    std::this_thread::sleep_for(2ms);  // pacing: requests meet the failed board
                    machine->board(board).revive();
                    if (machine->power_board(board, IRP_MN_SET_POWER, DevicePowerState,
                                             PowerDeviceD3) == STATUS_SUCCESS &&
                        machine->power_board(board, IRP_MN_SET_POWER, DevicePowerState,
                                             PowerDeviceD0) == STATUS_SUCCESS)
                        done[kPower].fetch_add(1);
                    continue;
                }
                NTSTATUS stop = STATUS_FILES_OPEN;
                while (stop == STATUS_FILES_OPEN && !past_guard()) {
                    stop = machine->stop_board(board);
                    if (stop == STATUS_FILES_OPEN) std::this_thread::yield();
                }
                if (stop != STATUS_SUCCESS) continue;
                done[kStop].fetch_add(1);
                StoppedSpan span{board, tick(), 0};
                std::this_thread::sleep_for(1ms);  // pacing: opens meet the stopped board
                span.starting = tick();
                if (machine->start_board(board) == STATUS_SUCCESS) done[kStart].fetch_add(1);
                spans.push_back(span);
            }
        }
        board_work_over.store(true);
        return spans;
    }
};

TEST_F(StopStartStressTest, NoHandleSurvivesAStopAndEveryRequestIsAnswered) {
    const uint32_t seed = stress::stress_seed();
    std::printf("KX7350_STRESS_SEED=%u\n", seed);
    boot(kBoards);
    if (HasFatalFailure()) return;
    std::vector<Process*> processes{client};
    while (processes.size() < kProcesses) processes.push_back(&machine->create_process());
    guard = Clock::now() + kWallGuard;

    std::vector<std::vector<HandleLife>> lives(kProcesses * kClientsPerProcess);
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < lives.size(); ++c)
        clients.emplace_back(
            [&, c] { lives[c] = run_client(*processes[c % kProcesses], seed + c); });
    std::vector<StoppedSpan> spans = run_board_work();
    for (std::thread& t : clients) t.join();

    EXPECT_FALSE(past_guard()) << "the run did not finish within its guard";
    EXPECT_EQ(unanswered.load(), 0u);
    for (const StoppedSpan& span : spans)
        for (const auto& client_lives : lives)
            for (const HandleLife& life : client_lives)
                EXPECT_FALSE(life.board == span.board && life.opened < span.starting &&
                             span.stopped < life.closing)
                    << "a handle of board " << life.board
                    << " was open while the board was stopped";
    for (unsigned kind = kSelect; kind <= kAbort; ++kind)
        EXPECT_GE(done[kind].load(), kMinRequestsPerKind) << kKindName[kind];
    EXPECT_GE(done[kOpen].load(), kMinRequestsPerKind);
    EXPECT_EQ(done[kClose].load(), done[kOpen].load());
    EXPECT_EQ(done[kStop].load(), uint64_t{kBoards} * kStopsPerBoard);
    EXPECT_EQ(done[kStart].load(), done[kStop].load());
    EXPECT_EQ(done[kPower].load(), uint64_t{kBoards} * kPowerCyclesPerBoard);
    for (unsigned kind = 0; kind < kKinds; ++kind)
        std::printf("%s: %llu\n", kKindName[kind],
                    static_cast<unsigned long long>(done[kind].load()));

    machine->unload_driver();
    EXPECT_TRUE(machine->leak_report().empty());
}

}  // namespace
}  // namespace shell_test
