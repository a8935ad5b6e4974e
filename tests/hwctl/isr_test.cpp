// The interrupt path: the interrupt routine's ring and DPCs, the interrupt work, the service
// thread with its stop handshake, and the whole completion loop on a model board.
#include "hwctl/isr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_up_machine.h"
#include "dma/dma_peer_reset.h"
#include "platform/kernel/dpc_queue.h"
#include "platform/kernel/mutex_gate.h"
#include "started_queues.h"
#include "tests/support/child_process.h"

namespace {

using namespace kx7350_test;

KX7350_TRACE_MODULE(KX7350_MODULE_ISR);

constexpr uint32_t kLoad = 0, kRender = 1, kUnload = 2;

using Acknowledged = std::vector<uint32_t>;  // values written back to the status register

constexpr uint32_t scratch_register(uint32_t q) {
    return DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q;
}

// Runs `enter` on a kernel thread of its own, which then holds until released (or destroyed)
// and runs `exit`.
class HeldElsewhere {
  public:
    HeldElsewhere(platform::Machine& machine, std::function<void()> enter,
                  std::function<void()> exit) {
        std::future<void> held = held_.get_future();
        thread_ = std::thread([this, &machine, enter = std::move(enter), exit = std::move(exit)] {
            platform::Machine::KernelThread kt(machine);
            enter();
            held_.set_value();
            release_.get_future().wait();
            exit();
        });
        held.wait();
    }
    ~HeldElsewhere() { release(); }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

// The interrupt status word as the work logs it.
std::string status_line(uint32_t status) {
    char line[64];
    if (status & KX7350_INT_ERRORS)
        std::snprintf(line, sizeof line, "**** Bad Interrupt_status 0x%08X ****", status);
    else
        std::snprintf(line, sizeof line, "Servicing interrupt_status 0x%08X", status);
    return line;
}

// Classes whose events were reported finished, in order ('L', 'R', 'U').
std::string finished(const std::string& log_text) {
    std::string order;
    for (const std::string& line : log_messages(log_text)) {
        if (line.find("Finished load event") != std::string::npos) order += 'L';
        if (line.find("Finished render event") != std::string::npos) order += 'R';
        if (line.find("Finished unload event") != std::string::npos) order += 'U';
    }
    return order;
}

// A started board with a view of its interrupt line and of the driver's interrupt path.
struct InterruptBoard : StartedQueues {
    explicit InterruptBoard(BoardUpOptions options = {}) : StartedQueues(options) {}

    platform::InterruptController& controller() { return *machine.kernel().interrupts; }
    // Interrupts of the board's line that no routine claimed.
    uint64_t unclaimed() {
        return controller().unclaimed(
            platform::InterruptController::vector_of_line(board().interrupt_line()));
    }
    // The board raises `bits`; returns once the interrupt routine has run for them and the DPCs
    // it queued have run, with the values the routine wrote back to the status register.
    std::vector<uint32_t> interrupt(uint32_t bits) {
        board().clear_accesses();
        board().record_accesses(true);
        board().raise_interrupt(bits);
        EXPECT_TRUE(controller().wait_settled(std::chrono::seconds(10)));
        board().record_accesses(false);
        KeFlushQueuedDpcs();
        std::vector<uint32_t> acknowledged;
        for (const auto& access : board().accesses())
            if (access.write && access.offset == InterruptStatus)
                acknowledged.push_back(access.value);
        return acknowledged;
    }

    uint32_t ring_write() {
        return __atomic_load_n(&device()->isr_data_queue_write, __ATOMIC_ACQUIRE);
    }
    uint32_t ring_read() {
        return __atomic_load_n(&device()->isr_data_queue_read, __ATOMIC_ACQUIRE);
    }
    uint32_t wakeups() {
        return static_cast<uint32_t>(KeReadStateSemaphore(&device()->isr_sw_wakeup.semaphore));
    }
    // The DPC the interrupt routine queues next, read under the interrupt's spin lock, which the
    // routine holds while it moves on.
    uint32_t next_dpc() {
        per_device* pdev = device();
        const KIRQL old = KfRaiseIrql(HIGH_LEVEL);
        KeAcquireSpinLockAtDpcLevel(&pdev->interrupt_lock);
        const uint32_t index = pdev->dpc_index;
        KeReleaseSpinLockFromDpcLevel(&pdev->interrupt_lock);
        KfLowerIrql(old);
        return index;
    }
    // Whether DPC `k` is queued and kept by the thread that served its interrupt in place; the
    // stand-in's DPC queue answers under its own lock.
    bool dpc_kept(uint32_t k) { return machine.kernel().dpcs->kept(&device()->dpc[k]); }

    // The board raises `word` and the line is served, here or by another thread of the machine.
    void raise(uint32_t word) {
        board().raise_interrupt(word);
        EXPECT_TRUE(controller().wait_settled(std::chrono::seconds(10)));
    }
    // DPCs that a thread at APC_LEVEL keeps: it served their interrupts in place, and they run
    // once it comes down, when `keeper` is released or destroyed.
    struct KeptDpcs {
        std::unique_ptr<HeldElsewhere> keeper;  // nullptr when the set-up kept too few
        uint32_t first = 0;                     // the DPC of the first of its interrupts
        uint32_t kept = 0;                      // how many of its DPCs it keeps
    };
    // Raises `count` interrupts of `word` on a keeping thread. A line that another thread of the
    // machine serves when it is raised is served there, and its DPC runs at once: the set-up
    // tries again, once every word raised so far has been worked on (counted from the log at
    // `mark`), until at least `wanted` DPCs are kept. `raised` counts the interrupts raised.
    KeptDpcs keep_dpcs(uint32_t word, uint32_t count, uint32_t wanted, size_t mark, uint32_t* raised) {
        KeptDpcs kept;
        for (int attempt = 0; attempt < 20 && !kept.keeper; ++attempt) {
            if (!eventually([&] { return lines_since(mark, status_line(word)) == *raised; })) {
                ADD_FAILURE() << "the words before were not all worked on";
                break;
            }
            kept.first = next_dpc();
            auto keeper = std::make_unique<HeldElsewhere>(
                machine,
                [&] {
                    KfRaiseIrql(APC_LEVEL);
                    for (uint32_t k = 0; k < count; ++k) raise(word);
                },
                [] { KfLowerIrql(PASSIVE_LEVEL); });
            *raised += count;
            kept.kept = 0;
            for (uint32_t k = 0; k < count; ++k) kept.kept += dpc_kept((kept.first + k) % KX7350_DPC_COUNT);
            if (kept.kept >= wanted) kept.keeper = std::move(keeper);
        }
        return kept;
    }

    // The log from `mark` (a size of it taken earlier) on.
    std::string log_since(size_t mark) { return log().substr(mark); }
    size_t lines_since(size_t mark, const std::string& text) {
        return count_containing(log_messages(log_since(mark)), text);
    }

    // The board mutex, held by another thread: the service thread stops inside its work on a
    // word, having taken it off the ring.
    HeldElsewhere hold_board_mutex() {
        per_device* pdev = device();
        return HeldElsewhere(
            machine, [pdev] { MUTEX_ENTER(nullptr, pdev->per_device_mutex); },
            [pdev] { MUTEX_EXIT(nullptr, pdev->per_device_mutex); });
    }
    // The interrupt's spin lock, held above its level as by a section synchronised with the
    // interrupt routine: the routine waits, the line stays asserted and the board's status
    // gathers every bit raised meanwhile, for one word once released.
    HeldElsewhere hold_interrupt_routine() {
        per_device* pdev = device();
        return HeldElsewhere(
            machine,
            [pdev] {
                KfRaiseIrql(HIGH_LEVEL);
                KeAcquireSpinLockAtDpcLevel(&pdev->interrupt_lock);
            },
            [pdev] {
                KeReleaseSpinLockFromDpcLevel(&pdev->interrupt_lock);
                KfLowerIrql(PASSIVE_LEVEL);
            });
    }
};

// ---- The interrupt routine and its ring ----

struct UnservicedCase {
    const char* what;
    bool interrupts_disabled;  // by a reset of the driver's, which leaves the routine's mask 0
    uint32_t raised;
};

TEST(InterruptRoutine, StatusWithoutAServicedBitIsNotClaimedNorAcknowledged) {
    const UnservicedCase cases[] = {
        {"interrupts disabled by a reset", true, KX7350_INT_QUEUE_EVENT},
        {"a source outside the mask", false, 0x00000080},
    };
    for (const UnservicedCase& c : cases) {
        SCOPED_TRACE(c.what);
        InterruptBoard m;
        per_device* pdev = m.device();
        if (c.interrupts_disabled) {
            m.reset(pdev, RUN, DISABLE, SOFT);
            EXPECT_EQ(__atomic_load_n(&pdev->interrupt_mask, __ATOMIC_RELAXED), 0u);
        }
        const uint32_t write = m.ring_write();
        const uint64_t unclaimed = m.unclaimed();
        const size_t mark = m.log().size();
        const uint32_t mask = m.board().register_value(InterruptMask);
        m.board().raise_interrupt(c.raised);
        // The line asserted all the same, as a device sharing it would assert it: the board's own
        // mask opened to the source until the routine has turned it down twice.
        m.board().clear_accesses();
        m.board().record_accesses(true);
        m.set_reg(InterruptMask, mask | c.raised);
        ASSERT_TRUE(eventually([&] { return m.unclaimed() >= unclaimed + 2; }));
        m.set_reg(InterruptMask, mask);
        ASSERT_TRUE(m.controller().wait_settled(std::chrono::seconds(10)));
        m.board().record_accesses(false);
        KeFlushQueuedDpcs();

        EXPECT_EQ(m.board().register_value(InterruptStatus), c.raised);  // nothing written back
        size_t status_reads = 0, status_writes = 0;
        for (const auto& access : m.board().accesses())
            if (access.offset == InterruptStatus) ++(access.write ? status_writes : status_reads);
        EXPECT_GE(status_reads, 2u);
        EXPECT_EQ(status_writes, 0u);
        EXPECT_EQ(m.ring_write(), write);
        EXPECT_EQ(__atomic_load_n(&pdev->isr_data_queue[write], __ATOMIC_ACQUIRE), 0u);
        EXPECT_EQ(m.wakeups(), 0u);
        EXPECT_EQ(m.lines_since(mark, "nterrupt_status"), 0u);
    }
}

TEST(InterruptRoutine, HandsEachWordOverWithOneDpcAndMergesWhenTheRingIsFull) {
    InterruptBoard m;
    per_device* pdev = m.device();
    constexpr uint32_t kSize = KX7350_ISR_DATA_QUEUE_SIZE;
    constexpr uint32_t kWord = KX7350_INT_QUEUE_EVENT | KX7350_INT_PORT_MAP_ERROR;
    constexpr uint32_t kMerged = (KX7350_INT_QUEUE_EVENT << 2) | KX7350_INT_DMA_PIO;
    const uint32_t base = m.ring_write();
    ASSERT_EQ(m.ring_read(), base);  // nothing left over from the start
    const uint32_t dpc_base = m.next_dpc();
    const uint64_t unclaimed = m.unclaimed();
    const size_t mark = m.log().size();
    {
        HeldElsewhere held = m.hold_board_mutex();
        // The thread takes the first word and waits for the mutex inside its work on it.
        EXPECT_EQ(m.interrupt(kWord), Acknowledged{kWord});
        ASSERT_TRUE(eventually([&] { return m.ring_read() == (base + 1) % kSize; }));
        EXPECT_EQ(m.wakeups(), 0u);
        // The other 31 words fill the ring: each acknowledged and handed over with one DPC.
        for (uint32_t k = 1; k < kSize; ++k) {
            EXPECT_EQ(m.interrupt(kWord), Acknowledged{kWord}) << k;
            EXPECT_EQ(m.board().register_value(InterruptStatus), 0u) << k;
            EXPECT_EQ(m.ring_write(), (base + k + 1) % kSize) << k;
        }
        EXPECT_EQ(m.wakeups(), kSize - 1);
        EXPECT_EQ(m.next_dpc(), dpc_base);  // all 32 DPCs queued once

        // Full: the bits go into the word being filled, are acknowledged, and no DPC is queued.
        EXPECT_EQ(m.interrupt(KX7350_INT_QUEUE_EVENT << 2),
                  Acknowledged{KX7350_INT_QUEUE_EVENT << 2});
        EXPECT_EQ(m.interrupt(KX7350_INT_DMA_PIO), Acknowledged{KX7350_INT_DMA_PIO});
        EXPECT_EQ(m.board().register_value(InterruptStatus), 0u);
        EXPECT_EQ(m.ring_write(), base);
        EXPECT_EQ(__atomic_load_n(&pdev->isr_data_queue[base], __ATOMIC_ACQUIRE), kMerged);
        EXPECT_EQ(m.wakeups(), kSize - 1);
        EXPECT_EQ(m.next_dpc(), dpc_base);
        EXPECT_EQ(m.unclaimed(), unclaimed);  // every interrupt claimed
    }
    // Let go, the thread works the 32 words handed over and then, the ring run empty, the bits
    // of the merged word, which no later interrupt came to hand over.
    ASSERT_TRUE(eventually([&] { return m.lines_since(mark, status_line(kWord)) == kSize; }));
    ASSERT_TRUE(eventually([&] { return m.lines_since(mark, status_line(kMerged)) == 1; }));
    EXPECT_EQ(m.ring_read(), base);
    EXPECT_EQ(m.lines_since(mark, "nterrupt_status"), kSize + 1);

    // The next interrupt fills the emptied word and hands it over as usual.
    EXPECT_EQ(m.interrupt(KX7350_INT_BIT31), Acknowledged{KX7350_INT_BIT31});
    EXPECT_EQ(m.ring_write(), (base + 1) % kSize);
    EXPECT_EQ(m.next_dpc(), (dpc_base + 1) % KX7350_DPC_COUNT);
    EXPECT_TRUE(eventually([&] { return m.lines_since(mark, status_line(KX7350_INT_BIT31)) == 1; }));
    EXPECT_EQ(m.lines_since(mark, "nterrupt_status"), kSize + 2);
}

// A DPC that is still queued when its turn comes round again, 32 words later, is not queued
// twice, yet its word must still wake the service thread. Here one interrupt is served by a thread
// at APC_LEVEL, which keeps the DPC it queued until it comes down, while the test's own thread
// serves 32 more.
TEST(InterruptRoutine, AWordWhoseDpcIsStillQueuedStillWakesTheServiceThread) {
    InterruptBoard m;
    constexpr uint32_t kWord = KX7350_INT_QUEUE_EVENT;
    const size_t mark = m.log().size();
    uint32_t raised = 0;  // words handed over
    const auto raise = [&] {
        m.raise(kWord);
        ++raised;
    };
    const auto worked = [&] { return m.lines_since(mark, status_line(kWord)); };
    InterruptBoard::KeptDpcs kept = m.keep_dpcs(kWord, 1, 1, mark, &raised);
    ASSERT_TRUE(kept.keeper) << "the set-up: no word's DPC was kept";
    std::unique_ptr<HeldElsewhere>& keeping = kept.keeper;
    const uint32_t kept_dpc = kept.first;
    const size_t before = raised - 1;  // the words worked on before the kept one
    // The thread works one word, the oldest, for each wake-up: it stays one word behind, and the
    // last interrupt's DPC is the kept one.
    for (uint32_t k = 1; k <= KX7350_DPC_COUNT; ++k) {
        raise();
        const size_t woken = before + std::min<size_t>(k, KX7350_DPC_COUNT - 1);
        ASSERT_TRUE(eventually([&] { return worked() == woken; })) << k;
    }
    EXPECT_EQ(m.next_dpc(), (kept_dpc + 1) % KX7350_DPC_COUNT);
    // Come down, the thread runs the kept DPC: both words still waiting are worked on.
    keeping.reset();
    EXPECT_TRUE(eventually([&] { return worked() == raised; })) << worked() << " of " << raised << " words worked on";
    EXPECT_EQ(m.ring_read(), m.ring_write());
    EXPECT_EQ(m.wakeups(), 0u);
}

// ---- The interrupt work ----

struct RouteCase {
    uint8_t revision;
    uint32_t status;
    const char* finished;
};

class InterruptWorkRoutes : public ::testing::TestWithParam<RouteCase> {};

// Every event done on the board while the interrupt routine is kept out; the work for the case's
// word retires the classes its bits name, and the board's own word then retires the rest.
TEST_P(InterruptWorkRoutes, QueueEventBitsRetireTheClassesOfTheirQueueInClassOrder) {
    const RouteCase& c = GetParam();
    InterruptBoard m(BoardUpOptions{.pci_revision = c.revision});
    std::vector<uint32_t> ids;
    const size_t mark = m.log().size();
    {
        HeldElsewhere held = m.hold_interrupt_routine();
        for (uint32_t k : {kUnload, kRender, kLoad}) {
            const Issued issued = m.issue(k, {});
            ASSERT_EQ(issued.status, KX7350_DR_OK);
            ids.push_back(issued.event_id);
        }
        ASSERT_TRUE(m.idle());
        for (uint32_t id : ids) {
            const uint32_t q = m.device()->queue_map[kx7350_event_class(id)];
            EXPECT_TRUE(kx7350_event_done(m.slot(id).scratch_level, m.reg(scratch_register(q))));
            EXPECT_FALSE(m.retired(id));
        }
        kx7350_isr_do_the_work(m.device(), c.status);
        EXPECT_EQ(finished(m.log_since(mark)), c.finished);
    }
    ASSERT_TRUE(m.all_retired(ids));
    std::string rest;
    for (char k : std::string("LRU"))
        if (std::string(c.finished).find(k) == std::string::npos) rest += k;
    EXPECT_EQ(finished(m.log_since(mark)), c.finished + rest);
    for (uint32_t id : ids) EXPECT_EQ(m.slot(id).failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, InterruptWorkRoutes,
    ::testing::Values(RouteCase{2, 0x00050000, "LRU"}, RouteCase{1, 0x00050000, "LRU"},
                      // revision 2: queue 0 carries load and unload, queue 2 render
                      RouteCase{2, 0x00010000, "LU"}, RouteCase{2, 0x00040000, "R"},
                      // early boards: queue 0 carries load and render, queue 2 unload
                      RouteCase{1, 0x00010000, "LR"}, RouteCase{1, 0x00040000, "U"},
                      // the render queue of the hardware is never given work
                      RouteCase{2, 0x00020000, ""}),
    [](const auto& info) {
        char name[32];
        std::snprintf(name, sizeof name, "Revision%uStatus%08X", unsigned(info.param.revision), info.param.status);
        return std::string(name);
    });

TEST(InterruptWork, AWordWithOnlyTheUnusedQueueBitIsOnlyLogged) {
    InterruptBoard m;
    size_t mark = m.log().size();
    m.board().raise_interrupt(0x00020000);
    ASSERT_TRUE(eventually(
        [&] { return m.lines_since(mark, "Servicing interrupt_status 0x00020000") == 1; }));
    m.lock();  // the work holds it until the word is done
    m.unlock();
    EXPECT_EQ(m.lines_since(mark, "direction =="), 0u);
    EXPECT_EQ(m.lines_since(mark, "ERROR"), 0u);
    // Whereas queue 0's bit walks its classes.
    mark = m.log().size();
    m.board().raise_interrupt(KX7350_INT_QUEUE_EVENT);
    EXPECT_TRUE(eventually([&] { return m.lines_since(mark, "direction ==") > 0; }));
}

// An interrupt that finds the status ring full leaves its bits in the word being filled, to go
// with the next interrupt that finds room. When none comes, the service thread still takes them:
// here the load queue's last completion arrives while the thread waits for the board and the ring
// is full of render-queue words, and its event retires with no interrupt after it.
TEST(InterruptWork, BitsOfAnInterruptThatFoundTheRingFullAreWorkedOnWithoutALaterOne) {
    InterruptBoard m;
    const uint32_t pending = m.issue(kLoad, {hold_until(1)}).event_id;
    ASSERT_TRUE(m.idle());
    constexpr uint32_t kSize = KX7350_ISR_DATA_QUEUE_SIZE;
    auto full = [&] { return (m.ring_write() + 1) % kSize == m.ring_read(); };
    bool completion_taken = false;
    m.lock();  // the service thread waits for the board mutex
    // Raised one at a time, each taken by the routine before the next, until the ring is full.
    bool was_full = false;
    for (uint32_t i = 0; i < 2 * kSize && !was_full; ++i) {
        m.board().raise_interrupt(0x00040000);
        if (!eventually([&] { return m.board().register_value(InterruptStatus) == 0; })) break;
        was_full = full();
    }
    if (was_full) {
        m.release_holds(0, 1);
        // The block completes and its interrupt is taken (and acknowledged) while the ring is full.
        completion_taken = eventually([&] {
            const uint32_t consumer = m.board().register_value(DmaInConsumer) & m.queue(0)->ring_mask;
            return consumer == m.queue(0)->producer &&
                   (m.board().register_value(InterruptStatus) & KX7350_INT_QUEUE_EVENT) == 0;
        });
    }
    m.unlock();
    ASSERT_TRUE(was_full) << "the ring is full";
    ASSERT_TRUE(completion_taken);
    EXPECT_TRUE(m.all_retired({pending}));
}

TEST(InterruptWork, ErrorWordRetiresWhatCompletedBeforeResettingTheBoard) {
    InterruptBoard m;
    uint32_t done = KX7350_EVENT_ID_NONE, pending = KX7350_EVENT_ID_NONE;
    const size_t mark = m.log().size();
    {
        HeldElsewhere held = m.hold_interrupt_routine();
        done = m.issue(kLoad, {}).event_id;
        pending = m.issue(kLoad, {hold_until(1)}).event_id;
        ASSERT_TRUE(m.idle());
        // A sync error on queue 2 and a command error arrive with queue 0's event bit, in one word.
        m.board().raise_interrupt(KX7350_INT_SYNC_ERROR << 2 | KX7350_INT_COMMAND_ERROR);
    }
    // One dump each, the completed load retired as completed, then one reset that fails the rest.
    ASSERT_TRUE(m.all_retired({done, pending}));
    EXPECT_EQ(m.slot(done).failed, 0);
    EXPECT_EQ(m.slot(pending).failed, 1);
    EXPECT_EQ(m.lines_since(mark, "**** Bad Interrupt_status 0x00011400 ****"), 1u);
    EXPECT_EQ(m.lines_since(
                  mark, "Command Queue 2 Sync Error interrupt (non-synchable register specified)"),
              1u);
    EXPECT_EQ(m.lines_since(mark, "Command Queue 0 Command Error interrupt (bad opcode)"), 1u);
    EXPECT_EQ(m.lines_since(mark, "not render hang."), 1u);  // one full reset
    EXPECT_EQ(m.lines_since(mark, "nterrupt_status"), 1u);
    m.lock();
    EXPECT_EQ(m.queue(0)->events_pending, 0u);
    m.unlock();
}

TEST(InterruptWork, PortMapAndDmaPioErrorsAreOnlyLogged) {
    InterruptBoard m;
    const uint32_t pending = m.issue(kLoad, {hold_until(1)}).event_id;
    ASSERT_TRUE(m.idle());
    const size_t mark = m.log().size();
    m.board().raise_interrupt(KX7350_INT_PORT_MAP_ERROR | KX7350_INT_DMA_PIO);
    ASSERT_TRUE(eventually([&] { return m.lines_since(mark, "Port Map Error interrupt") == 1; }));
    // The work writes its lines holding the board mutex: once it is free, the word is done.
    m.lock();
    m.unlock();
    EXPECT_EQ(m.lines_since(mark, "DMA - PIO interrupt"), 1u);
    EXPECT_EQ(m.lines_since(mark, "not render hang"), 0u);
    EXPECT_TRUE(m.slot(pending).in_use);
    // No reset failed it: let go, it completes.
    m.release_holds(0, 1);
    ASSERT_TRUE(m.all_retired({pending}));
    EXPECT_EQ(m.slot(pending).failed, 0);
}

// The opens on the board's interrupt-wait list from its head, read with the board mutex held.
std::vector<per_open*> interrupt_waiters(per_device* pdev) {
    std::vector<per_open*> opens;
    for (per_open* po = pdev->interrupt_wait_list; po && opens.size() <= KX7350_MAX_OPENS;
         po = po->list_next) {
        opens.push_back(po);
        if (po->list_next == pdev->interrupt_wait_list) break;
    }
    return opens;
}

// An interrupt-wait request of a client, on a thread of its own.
struct InterruptWaiter {
    InterruptWaiter(BoardUpMachine& m, uint32_t open)
        : client(m, 0, open), record{0xDEAD, 0xEEEE, 20000, Scratch1, 0x51, 0xBAD0BAD0} {
        thread =
            std::thread([this] { client.request(KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT, &record); });
    }
    ~InterruptWaiter() {
        if (thread.joinable()) thread.join();
    }
    Client client;
    Kx7350_diag_interrupt_wait record;
    std::thread thread;
};

TEST(InterruptWork, InterruptWaitClientsAreWokenOnceTheirBitsHaveAllBeenSeen) {
    InterruptBoard m;
    per_device* pdev = m.device();
    const uint32_t any_open = m.client(), both_open = m.client();
    InterruptWaiter any(m, any_open);
    ASSERT_TRUE(m.asleep(any_open));
    InterruptWaiter both(m, both_open);
    ASSERT_TRUE(m.asleep(both_open));
    per_open* const any_po = m.po(any_open);
    per_open* const both_po = m.po(both_open);
    // The request waits for any word (it drops the bits passed in); the routine also wakes an
    // open only once all of its wanted bits have been seen, which the test sets on the second.
    m.lock();
    EXPECT_EQ(any_po->interrupt_wait_mask, 0u);
    both_po->interrupt_wait_mask = 0x10000 | 0x40000;
    m.unlock();

    {
        // The first client's request, once woken, is stopped before it takes the board mutex
        // again: it stays on the list while the next word is worked.
        HeldElsewhere held = m.hold_board_mutex();
        m.interrupt(0x10000);
        ASSERT_TRUE(blocked_on(&pdev->per_device_mutex.lock));  // the service thread, with the word
        platform::FastMutexGate gate(&pdev->per_device_mutex.lock);
        held.release();
        ASSERT_TRUE(gate.wait_arrival(std::chrono::seconds(10)));
        m.lock();
        EXPECT_EQ(any_po->interrupt_waiting, 0);
        EXPECT_EQ(any_po->wait_mode, 0x10000u);
        EXPECT_EQ(both_po->interrupt_waiting, 1);
        EXPECT_EQ(both_po->wait_mode, 0x10000u);
        EXPECT_EQ(KeReadStateEvent(&both_po->wait_event), 0);
        // The requests take themselves off the list, not the work.
        EXPECT_EQ(interrupt_waiters(pdev), (std::vector<per_open*>{any_po, both_po}));
        m.unlock();

        // A woken open takes no more bits: the next word wakes the second client only.
        m.interrupt(0x40000);
        both.thread.join();
        EXPECT_EQ(both.record.status, 0u);
        EXPECT_EQ(both.record.wait_status,
                  static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
        EXPECT_EQ(both.record.interrupt_status, 0x50000u);
        m.lock();
        EXPECT_EQ(interrupt_waiters(pdev), std::vector<per_open*>{any_po});
        m.unlock();
        gate.open();
    }
    any.thread.join();
    EXPECT_EQ(any.record.status, 0u);
    EXPECT_EQ(any.record.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
    EXPECT_EQ(any.record.interrupt_status, 0x10000u);
    m.lock();
    EXPECT_TRUE(interrupt_waiters(pdev).empty());
    m.unlock();
}

// ---- On a model board: the whole loop and the service thread ----

TEST(InterruptPath, CompletedWorkRetiresThroughInterruptDpcAndServiceThread) {
    BoardUpMachine m;
    const uint32_t load = m.issue(0, 0, {});
    const uint32_t render = m.issue(0, 1, {});
    const uint32_t unload = m.issue(0, 2, {});
    EXPECT_TRUE(eventually([&] { return m.retired(load) && m.retired(render) && m.retired(unload); }));
    for (uint32_t id : {load, render, unload}) EXPECT_EQ(m.slot(id).failed, 0);
    per_device* pdev = m.device();
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    EXPECT_EQ(pdev->timers.retired_count[0] + pdev->timers.retired_count[1] + pdev->timers.retired_count[2], 3u);
    EXPECT_EQ(pdev->cqueue[0].events_pending + pdev->cqueue[2].events_pending, 0u);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    // The thread counts its wake-up only after the work: read once the thread has ended, when
    // every wake-up has been counted.
    kx7350_isr_sw_stop(pdev);
    EXPECT_GE(pdev->timers.interrupt_count, 1u);
    EXPECT_GE(count_containing(log_messages(m.log()), "Servicing interrupt_status"), 1u);
}

// The service thread's wake-up statistics are copied under the board mutex like every other
// statistic, by a reader that copies them without pause while the thread serves interrupt after
// interrupt (the race detector checks the writer).
TEST(InterruptPath, WakeUpStatisticsAreCopiedUnderTheBoardMutexWhileTheThreadServes) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    auto statistics = [&] {
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        const timers t = pdev->timers;
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return t;
    };
    std::atomic<bool> done{false};
    std::thread reader([&] {
        platform::Machine::KernelThread kt(m.machine);
        uint32_t seen = 0;
        while (!done.load()) {
            const uint32_t count = statistics().interrupt_count;
            EXPECT_GE(count, seen);
            seen = count;
        }
    });
    for (int i = 0; i < 200; ++i) {
        const timers before = statistics();
        m.board().raise_interrupt(KX7350_INT_QUEUE_EVENT);
        ASSERT_TRUE(eventually([&] { return statistics().interrupt_count > before.interrupt_count; }));
        EXPECT_GE(statistics().interrupt_time, before.interrupt_time);
    }
    done = true;
    reader.join();
}

// Clients that sleep for room on the render queue and on the transfer queue are woken by the
// retirement the interrupt path runs once the board completes work.
TEST(InterruptPath, RetirementWakesClientsSleepingForRoomOnRenderAndTransferQueues) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    const uint32_t classes[] = {1, 0};  // render, load
    std::vector<std::thread> clients;
    std::atomic<uint32_t> issued[2] = {KX7350_EVENT_ID_NONE, KX7350_EVENT_ID_NONE};
    for (uint32_t c = 0; c < 2; ++c) {
        const uint32_t event_class = classes[c];
        const uint32_t q = pdev->queue_map[event_class];
        m.board().hang_queue(q);
        // The ring is full. Its last block stays held, so an event is pending throughout: only
        // the retirement of the others can wake the sleeper, not its own look at an idle queue.
        for (int k = 0; k < 126; ++k) m.issue(0, event_class, {});
        m.issue(0, event_class, {hold_until(1)});
        const uint32_t open = m.open();
        platform::Process* process = m.opened(0, open)->process;
        clients.emplace_back([&, c, event_class, open, process] {
            platform::Process::Scope scope(*process);
            issued[c] = m.issue(0, event_class, {}, open);
        });
        ASSERT_TRUE(blocked_on(&pdev->per_open[open].wait_event)) << "class " << event_class;
    }
    for (uint32_t event_class : classes) m.board().release_queue(pdev->queue_map[event_class]);
    for (std::thread& client : clients) client.join();
    m.release_holds(0, 1);
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_NE(issued[c].load(), KX7350_EVENT_ID_NONE) << "class " << classes[c];
        EXPECT_TRUE(eventually([&] { return m.retired(issued[c]); })) << "class " << classes[c];
        EXPECT_EQ(m.slot(issued[c]).failed, 0);
    }
}

TEST(InterruptPath, InjectedErrorInterruptFailsPendingWorkWithAFullReset) {
    BoardUpMachine m;
    const uint32_t done = m.issue(0, 0, {});
    ASSERT_TRUE(eventually([&] { return m.retired(done); }));
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    m.board().raise_interrupt(KX7350_INT_COMMAND_ERROR);
    EXPECT_TRUE(eventually([&] { return m.retired(held); }));
    EXPECT_EQ(m.slot(held).failed, 1);
    EXPECT_EQ(m.slot(done).failed, 0);
    EXPECT_EQ(count_containing(log_messages(m.log()), "Command Queue 0 Command Error interrupt (bad opcode)"), 1u);
    // The board runs again: new work completes.
    const uint32_t after = m.issue(0, 0, {});
    EXPECT_TRUE(eventually([&] { return m.retired(after); }));
    EXPECT_EQ(m.slot(after).failed, 0);
}

// Owed work (here a pulse of the bus reaching the board, three times) wakes the service thread
// through the semaphore the words use, whose limit leaves room for one such wake-up. Each wake-up
// that finds a word takes it, so a wake-up for owed work given while the words' DPCs are still
// queued leaves a wake-up over, which the semaphore holds until the ring has run empty. A second
// one given meanwhile, and a ring filled again while the thread waits for the board, would pass
// the limit and stop the machine: runs in a child process.
TEST(ServiceThread, WakeUpsForOwedWorkNeverPassTheSemaphoresLimit) {
    kx7350_test::in_child_process([] {
        InterruptBoard m;
        per_device* pdev = m.device();
        constexpr uint32_t kWord = KX7350_INT_QUEUE_EVENT;
        const size_t mark = m.log().size();
        uint32_t raised = 0;
        InterruptBoard::KeptDpcs kept = m.keep_dpcs(kWord, 8, 4, mark, &raised);
        ASSERT_TRUE(kept.keeper) << "the set-up: too few DPCs were kept";
        ASSERT_TRUE(eventually([&] { return m.lines_since(mark, status_line(kWord)) == raised - kept.kept; }));
        // The semaphore reads 0 while the kept DPCs still owe their words' wake-ups. Each pulse is
        // given its wake-up's chance to be taken before the next.
        for (int pulse = 0; pulse < 3; ++pulse) {
            kx7350_peer_pulsed(pdev);
            ASSERT_TRUE(eventually([&] { return m.wakeups() == 0; })) << pulse;
        }
        {
            // The thread waits for the board inside its next wake-up; the kept DPCs run, and new
            // words fill the ring.
            HeldElsewhere held = m.hold_board_mutex();
            kept.keeper.reset();
            while ((m.ring_write() + 1) % KX7350_ISR_DATA_QUEUE_SIZE != m.ring_read()) {
                m.raise(kWord);
                ++raised;
            }
            EXPECT_LE(m.wakeups(), KX7350_SEMAPHORE_LIMIT);
        }
        // Let go, the thread works every word and the owed work, and runs out of wake-ups.
        EXPECT_TRUE(eventually([&] { return m.lines_since(mark, status_line(kWord)) == raised; }))
            << m.lines_since(mark, status_line(kWord)) << " of " << raised << " words worked on";
        EXPECT_TRUE(eventually([&] {
            return m.wakeups() == 0 && __atomic_load_n(&pdev->peer_reset_owed, __ATOMIC_ACQUIRE) == 0;
        }));
        EXPECT_EQ(m.ring_read(), m.ring_write());
    });
}

TEST(ServiceThread, StopWhileItSleepsEndsItWithState3) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    IoDisconnectInterrupt(pdev->interrupt_object);
    pdev->interrupt_connected = 0;
    kx7350_isr_sw_stop(pdev);
    EXPECT_EQ(pdev->isr_sw_state, 3u);
    EXPECT_EQ(pdev->isr_sw_thread, nullptr);
    EXPECT_EQ(KeReadStateSemaphore(&pdev->isr_sw_exit.semaphore), 0);  // released once, taken once
    EXPECT_EQ(m.machine.kernel().threads->running(), 0u);
}

TEST(ServiceThread, StopWhileItWorksWaitsPastItsTimeoutForTheWordToFinish) {
    BoardUpMachine m;
    per_device* pdev = m.device();
    // The board mutex, held by another thread, keeps the service thread inside its work on a word.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        platform::Machine::KernelThread kt(m.machine);
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        held.set_value();
        release.get_future().wait();
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    });
    held.get_future().wait();
    m.board().raise_interrupt(KX7350_INT_BIT31);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&pdev->isr_data_queue_read, __ATOMIC_ACQUIRE) == 1; }));
    IoDisconnectInterrupt(pdev->interrupt_object);
    pdev->interrupt_connected = 0;
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        platform::Machine::KernelThread kt(m.machine);
        kx7350_isr_sw_stop(pdev);
        stopped = true;
    });
    // Past the stop's 1000 ms wait, the stop still waits for the thread.
    EXPECT_TRUE(eventually([&] { return count_containing(log_messages(m.log()), "-> TIMEOUT") == 1; }));
    ASSERT_TRUE(blocked_on(&pdev->isr_sw_exit.semaphore));  // the wait with no limit
    EXPECT_FALSE(stopped);
    release.set_value();
    holder.join();
    stopper.join();
    EXPECT_EQ(pdev->isr_sw_state, 2u);  // ended after its word, without setting state 3
    EXPECT_EQ(m.machine.kernel().threads->running(), 0u);
    // The fixture's stop then releases the board record at once: a late use would be caught.
}

}  // namespace
