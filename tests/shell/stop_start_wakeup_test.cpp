// The service thread's wake-ups across stops and starts. The wake-up semaphore is set up once at
// attach and lives through every stop and start of the board; its limit (33) leaves room for the
// 31 words the interrupt routine can hand over at a time, the stop's release and one wake-up from
// the peer. A thread that finds the stop already requested ends without taking the stop's
// release: were a start to hand such leftovers on to its new thread, quick stop-start cycles
// would pile them up until a stop released the semaphore past its limit (a bugcheck in a real
// kernel; the stand-in aborts the test program). Words handed over before a stop are still served
// after the next start, and so is a peer's part of a full reset left owed meanwhile.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "dma/dma_peer_reset.h"
#include "hwctl/registers.h"
#include "platform/kernel/mutex_gate.h"
#include "tests/shell/shell_fixture.h"
#include "tests/support/board_state.h"
#include "tests/support/waits.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using kx7350_test::blocked_on;
using kx7350_test::eventually;
using kx7350_test::kAtOnce;

constexpr auto kDeadline = 30s;
constexpr unsigned kClientProcesses = 4;
constexpr unsigned kMostClientPauseUs = 400;  // between a close and the next open
// More cycles with the new thread held than the semaphore has room for leftovers.
constexpr unsigned kHeldCycles = 40;
constexpr unsigned kMostCycles = 400;
// The board's resets take long enough that a new service thread writes its first line before the
// start, past its reset, writes the banner.
constexpr double kSlowResets = 30.0;
// The service thread's entry lines and nothing else: once the start has created the thread, the
// next line written to the log is the new thread's first, before it ever waits (or the start's
// banner, always written, when the thread was slow to run).
constexpr uint64_t kServiceThreadEntryOnly = uint64_t{LOG_TRACE} << (4 * KX7350_MODULE_ISR);
constexpr uint32_t kFirstWord = KX7350_INT_BIT31;
constexpr uint32_t kSecondWord = KX7350_INT_QUEUE_EVENT << 1;  // the render queue's: no work

template <typename T>
bool ready(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// Client processes that each open board 0, ask for its configuration, close it and pause, over
// and over while the object lives.
class RacingOpens {
  public:
    explicit RacingOpens(Machine& machine) {
        for (unsigned c = 0; c < kClientProcesses; ++c) {
            Process& process = machine.create_process();
            clients_.emplace_back([this, &process, c] {
                std::minstd_rand pause(c + 1);
                const uint32_t address = process.alloc(sizeof(Kx7350_dr_configuration));
                while (!over_.load()) {
                    Handle handle = kx7350_test::open_board(process, 0);
                    if (handle.valid()) {
                        Kx7350_dr_configuration record{};
                        kx7350_test::request_at(process, handle, KX7350_DR_IOCTL_CONFIGURATION_GET,
                                                address, &record);
                        process.close(handle);
                    }
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(pause() % kMostClientPauseUs));
                }
                process.free(address);
            });
        }
    }
    ~RacingOpens() {
        over_ = true;
        for (std::thread& c : clients_) c.join();
    }
    RacingOpens(const RacingOpens&) = delete;
    RacingOpens& operator=(const RacingOpens&) = delete;

  private:
    std::atomic<bool> over_{false};
    std::vector<std::thread> clients_;
};

class StopStartWakeupTest : public ShellTest {
  protected:
    static KSEMAPHORE* wakeup(per_device* pdev) { return &pdev->isr_sw_wakeup.semaphore; }
    static int32_t wakeups_counted(per_device* pdev) { return KeReadStateSemaphore(wakeup(pdev)); }
    static bool waiting_for_work(per_device* pdev) {
        return platform::threads_waiting_on(&wakeup(pdev)->Header) > 0;
    }
    // The thread asleep with no wake-up counted (an interrupt may come in between: looked at
    // again).
    static bool asleep_with_nothing_counted(per_device* pdev) {
        return eventually([pdev] { return waiting_for_work(pdev) && wakeups_counted(pdev) == 0; });
    }
    static bool stop_waiting_for_thread(per_device* pdev) {
        return platform::threads_waiting_on(&pdev->isr_sw_exit.semaphore.Header) > 0;
    }
    static uint32_t taken_index(const per_device* pdev) {
        return __atomic_load_n(&pdev->isr_data_queue_read, __ATOMIC_ACQUIRE);
    }
    static uint32_t words_handed_over(const per_device* pdev) {
        const uint32_t write = __atomic_load_n(&pdev->isr_data_queue_write, __ATOMIC_ACQUIRE);
        return (write + KX7350_ISR_DATA_QUEUE_SIZE - taken_index(pdev)) %
               KX7350_ISR_DATA_QUEUE_SIZE;
    }

    // A stop on a thread of its own, tried again while clients hold the board open.
    std::future<NTSTATUS> stop_against_opens() {
        return std::async(std::launch::async, [this] {
            NTSTATUS status;
            while ((status = machine->stop_board(0)) == STATUS_FILES_OPEN)
                std::this_thread::yield();
            return status;
        });
    }

    FAST_MUTEX* log_lock() {
        Machine::KernelThread kernel(*machine);
        return &kx7350_host()->log_mutex.lock;
    }

    void set_trace_mask(uint64_t mask) {
        const kx7350_test::ClientOpen open{client, open_board(0)};
        ASSERT_TRUE(open.handle.valid());
        kx7350_test::ask(open, KX7350_DR_IOCTL_DEBUG_LEVEL_SET,
                         kx7350_test::trace_mask_record(mask));
        client->close(open.handle);
    }
};

// Stop-start cycles while clients race to open the board (most stops are refused for their
// handles), each stop coming before the new service thread ever waited: the new thread is held at
// its first trace line until the stop has requested the end and waits for it. The thread then ends
// on the stop request alone, leaving the stop's release uncounted by anyone; the next start must
// leave in the semaphore only the wake-ups of words handed over and not yet taken.
TEST_F(StopStartWakeupTest, StopsBeforeTheNewServiceThreadWaitedLeaveNoWakeUpsBehind) {
    MachineConfig config;
    config.stall_scale = kSlowResets;
    boot(1, config);
    per_device* pdev = board_record(0);
    ASSERT_NE(pdev, nullptr);
    set_trace_mask(kServiceThreadEntryOnly);
    FAST_MUTEX* const lines = log_lock();
    std::optional<RacingOpens> opens(std::in_place, *machine);
    ASSERT_EQ(stop_against_opens().get(), STATUS_SUCCESS);

    unsigned held_cycles = 0;
    int32_t most_left = 0;
    for (unsigned cycle = 0; cycle < kMostCycles && held_cycles < kHeldCycles; ++cycle) {
        // Declared first, the requests end after the gate has let the held thread go.
        std::future<NTSTATUS> starting;
        std::future<NTSTATUS> stopping;
        platform::FastMutexGate gate(lines);
        starting = std::async(std::launch::async, [this] { return machine->start_board(0); });
        // The new thread held, the start ends; the start held at its banner, the new thread goes
        // on to its wait (such a cycle holds nothing and is not counted).
        ASSERT_TRUE(eventually([&] { return ready(starting) || waiting_for_work(pdev); }, kDeadline,
                               kAtOnce));
        const bool held = ready(starting);
        if (held) {
            ++held_cycles;
            const int32_t left =
                wakeups_counted(pdev) - static_cast<int32_t>(words_handed_over(pdev));
            if (left > most_left) most_left = left;
        } else {
            gate.open();
        }
        ASSERT_EQ(starting.get(), STATUS_SUCCESS);
        stopping = stop_against_opens();
        ASSERT_TRUE(eventually([&] { return ready(stopping) || stop_waiting_for_thread(pdev); },
                               kDeadline));
        gate.open();
        ASSERT_EQ(stopping.get(), STATUS_SUCCESS);
    }
    opens.reset();
    ASSERT_EQ(held_cycles, kHeldCycles)
        << "the new service thread was not held before its first wait";
    EXPECT_EQ(most_left, 0)
        << "a start handed wake-ups left from an earlier stop on to its new thread";

    // Started once more, the thread serves the next interrupt and sleeps with nothing counted.
    ASSERT_EQ(machine->start_board(0), STATUS_SUCCESS);
    ASSERT_TRUE(blocked_on(wakeup(pdev)));
    const uint32_t taken = taken_index(pdev);
    machine->board(0).raise_interrupt(kFirstWord);
    EXPECT_TRUE(
        eventually([&] { return taken_index(pdev) == (taken + 1) % KX7350_ISR_DATA_QUEUE_SIZE; }));
    EXPECT_TRUE(asleep_with_nothing_counted(pdev));
}

// A stop while the thread works on a word, with another word handed over behind it: the thread
// ends after its word and leaves the other in the ring, which the next start's thread serves.
TEST_F(StopStartWakeupTest, AWordLeftInTheRingAtAStopIsServedAfterTheNextStart) {
    boot(1);
    per_device* pdev = board_record(0);
    ASSERT_NE(pdev, nullptr);
    ASSERT_TRUE(blocked_on(wakeup(pdev)));
    const std::string second_served = "Servicing interrupt_status 0x00020000";
    {
        std::future<NTSTATUS> stopping;  // ends after the gate has let the held thread go
        // The thread's work takes the board mutex first: held there, it has taken the first word.
        platform::FastMutexGate gate(&pdev->per_device_mutex.lock);
        machine->board(0).raise_interrupt(kFirstWord);
        ASSERT_TRUE(gate.wait_arrival(kDeadline));
        machine->board(0).raise_interrupt(kSecondWord);
        ASSERT_TRUE(
            eventually([&] { return words_handed_over(pdev) == 1 && wakeups_counted(pdev) == 1; }));
        stopping = std::async(std::launch::async, [this] { return machine->stop_board(0); });
        ASSERT_TRUE(blocked_on(&pdev->isr_sw_exit.semaphore));
        gate.open();
        ASSERT_EQ(stopping.get(), STATUS_SUCCESS);
    }
    EXPECT_EQ(pdev->isr_sw_state, 2u);  // ended after its word
    EXPECT_EQ(words_handed_over(pdev), 1u);
    EXPECT_EQ(count_of(log(), second_served), 0u);

    ASSERT_EQ(machine->start_board(0), STATUS_SUCCESS);
    EXPECT_TRUE(eventually([&] { return count_of(log(), second_served) == 1; }));
    EXPECT_TRUE(asleep_with_nothing_counted(pdev));
    EXPECT_EQ(words_handed_over(pdev), 0u);
    EXPECT_EQ(count_of(log(), second_served), 1u);
}

// The higher board of a pair leaves its part of a full reset owed to the lower board, and wakes
// the lower board's thread for it, while the lower board is out of service: the thread of its
// next start does that part.
TEST_F(StopStartWakeupTest, PeerWorkOwedWhileTheBoardWasStoppedIsDoneAfterTheNextStart) {
    MachineConfig config;
    config.boards = {platform::BoardConfig{.dual = true}, platform::BoardConfig{}};
    boot(2, config);
    per_device* a = board_record(0);
    per_device* b = board_record(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const unsigned lower_number = a->per_device_index < b->per_device_index ? 0 : 1;
    per_device* lower = lower_number == 0 ? a : b;
    per_device* higher = lower_number == 0 ? b : a;
    ASSERT_TRUE(blocked_on(wakeup(lower)));  // the stop's release is taken
    ASSERT_EQ(machine->stop_board(lower_number), STATUS_SUCCESS);

    kx7350_test::with_board_held<KX7350_MODULE_MAPPING>(
        *machine, higher, [lower](per_device* board) {
            peer_full_reset reset{};
            reset.peer = lower;
            kx7350_peer_full_reset_end(board, &reset);
        });
    ASSERT_NE(__atomic_load_n(&lower->peer_reset_owed, __ATOMIC_ACQUIRE), 0u);
    ASSERT_EQ(wakeups_counted(lower), 1);

    ASSERT_EQ(machine->start_board(lower_number), STATUS_SUCCESS);
    EXPECT_TRUE(eventually(
        [&] { return __atomic_load_n(&lower->peer_reset_owed, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_TRUE(asleep_with_nothing_counted(lower));
}

}  // namespace
}  // namespace shell_test
