// The reset request's three forms, the full reset's report, and a board that stops answering.
#include <gtest/gtest.h>

#include <iterator>
#include <thread>

#include "board_up_machine.h"
#include "hwctl/big_reset.h"
#include "tests/faults/board_client.h"

namespace {

using namespace kx7350_test;

KX7350_TRACE_MODULE(KX7350_MODULE_PCI);

std::vector<uint32_t> writes_to(const platform::BoardModel& board, uint32_t offset) {
    std::vector<uint32_t> values;
    for (const auto& access : board.accesses())
        if (access.write && access.offset == offset) values.push_back(access.value);
    return values;
}

struct ResetCase {
    const char* name;
    uint8_t revision;
    Kx7350_dr_hw_reset request;
    bool failed[3];  // load, render, unload events failed by the request
    std::vector<uint32_t> reset_writes;
    size_t queue_resets;  // writes of QueueControl holding queue 0's or queue 2's reset bit
};

class ResetRequest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetRequest, ResetsWhatItNamesAndTheBoardRunsAfterwards) {
    const ResetCase& c = GetParam();
    BoardUpMachine m({.pci_revision = c.revision});
    Client client(m, 0, m.open());
    uint32_t ids[3];
    for (uint32_t k = 0; k < 3; ++k) ids[k] = m.issue(0, k, {hold_until(1)});
    m.board().record_accesses(true);
    Kx7350_dr_hw_reset record = c.request;
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &record), 0);
    m.board().record_accesses(false);
    EXPECT_EQ(record.status, 0u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(m.slot(ids[k]).in_use, !c.failed[k]) << "class " << k;
        EXPECT_EQ(m.slot(ids[k]).failed, c.failed[k]) << "class " << k;
    }
    EXPECT_EQ(writes_to(m.board(), Reset), c.reset_writes);
    size_t pulses = 0;
    for (uint32_t value : writes_to(m.board(), QueueControl)) pulses += (value & 0x28) != 0;
    EXPECT_EQ(pulses, c.queue_resets);
    m.board().clear_accesses();

    m.release_holds(0, 1);
    const uint32_t after = m.issue(0, 0, {});
    EXPECT_TRUE(eventually([&] { return m.retired(after); }));
    EXPECT_EQ(m.slot(after).failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ResetRequest,
    ::testing::Values(
        ResetCase{"memory", 2, {0, 1, 0, 0, 0, 0}, {false, false, false}, {KX7350_RESET_MEMORY, 0}, 0},
        // Each class's queue reset is a pulse; a full request also holds every queue in reset
        // with the board's re-initialisation. A class's queue is shared: the other class on it is failed with it.
        ResetCase{"load_rev2", 2, {0, 0, 0, 1, 0, 0}, {true, false, true}, {}, 2},
        ResetCase{"render_rev2", 2, {0, 0, 0, 0, 1, 0}, {false, true, false}, {}, 1},
        ResetCase{"render_rev1", 1, {0, 0, 0, 0, 1, 0}, {true, true, false}, {}, 2},
        ResetCase{"unload_rev1", 1, {0, 0, 0, 0, 0, 1}, {false, false, true}, {}, 1},
        ResetCase{"full", 2, {0, 0, 1, 0, 0, 0}, {true, true, true}, {KX7350_RESET_SOFT, 0}, 4},
        ResetCase{"memory_full", 2, {0, 1, 1, 0, 0, 0}, {true, true, true},
                  {KX7350_RESET_HARD, KX7350_RESET_SOFT, 0}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A block's words between a prologue of the inter-queue semaphore and its epilogue.
template <size_t N>
std::vector<uint64_t> bracketed(const uint64_t (&prologue)[N], std::vector<uint64_t> body) {
    std::vector<uint64_t> words(prologue, prologue + N);
    words.insert(words.end(), body.begin(), body.end());
    words.insert(words.end(), std::begin(queue_sync_epilogue), std::end(queue_sync_epilogue));
    return words;
}

// Only a full reset clears the inter-queue semaphore on the board. A queue reset inside a
// bracketed block gives back what that block had taken, so the other queues' bracketed blocks go
// on; the reset of a queue that holds nothing leaves another queue's hold alone.
TEST(ResetRequestClients, AQueueResetGivesBackOnlyTheSemaphoreItsBlockHeld) {
    BoardUpMachine m({.timeout_ms = 30000});  // revision 2: transfers on queue 0, renders on queue 2
    Client client(m, 0, m.open());
    const uint32_t holder = m.issue(0, 0, bracketed(load_prologue, {hold_until(1)}));
    ASSERT_TRUE(eventually([&] { return m.board().register_value(Scratch1) == 1; }));
    const uint32_t waiter = m.issue(0, 1, bracketed(render_prologue, {}));
    // The client's reset request of one class; answers the record's status.
    auto reset_class = [&](uint32_t Kx7350_dr_hw_reset::*named) {
        Kx7350_dr_hw_reset record{};
        record.*named = 1;
        EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &record), 0);
        return record.status;
    };

    EXPECT_EQ(reset_class(&Kx7350_dr_hw_reset::render), 0u);
    EXPECT_TRUE(m.slot(waiter).failed);
    EXPECT_EQ(m.board().register_value(Scratch0), 1u);
    EXPECT_EQ(m.board().register_value(Scratch1), 1u);
    EXPECT_EQ(count_containing(log_messages(m.log()), "giving them back"), 0u);

    const uint32_t next = m.issue(0, 1, bracketed(render_prologue, {}));
    EXPECT_EQ(reset_class(&Kx7350_dr_hw_reset::load), 0u);
    EXPECT_TRUE(m.slot(holder).failed);
    EXPECT_TRUE(eventually([&] { return m.retired(next); }));
    EXPECT_FALSE(m.slot(next).failed);
    EXPECT_EQ(m.board().register_value(Scratch0), 0u);
    EXPECT_EQ(m.board().register_value(Scratch1), 0u);
    EXPECT_EQ(count_containing(log_messages(m.log()), "queue 0 was reset holding 2 stage(s)"), 1u);
}

// A reset of a transfer class stops the class's queue before it gives back what the failed
// transfers held of the host (the client's locked pages, a temporary host buffer): until then the
// board may still be moving data through that memory, which may already belong to someone else.
TEST(ResetRequestClients, AQueueResetStopsTheQueueBeforeTheTransfersGiveBackTheirHostMemory) {
    BoardUpMachine m({.timeout_ms = 30000});  // revision 2: loads and unloads on queue 0
    const uint32_t hold = m.issue(0, 0, {hold_until(1)});
    reliability::BoardClient client(m.machine.create_process(), 0);
    ASSERT_TRUE(client.valid());
    // Errors everywhere, the transfers' releases and the queue code's entries and exits.
    constexpr uint64_t kErrors = 0x1111111111111111ull;
    ASSERT_EQ(client.set_trace_mask(kErrors | uint64_t(LOG_ERROR | LOG_INFO) << 4 * KX7350_MODULE_DMA |
                                    uint64_t(LOG_ERROR | LOG_TRACE) << 4 * KX7350_MODULE_CQUEUE),
              0u);
    const reliability::Shape box{2, 16, 16, 4};
    const Kx7350_dr_buffer_attach buffer = client.allocate(box);
    ASSERT_EQ(buffer.status, 0);
    const uint32_t host = client.process->alloc(64 * 1024);
    std::vector<uint32_t> transfers;
    for (const bool load : {true, false}) {
        const auto r = load ? client.load(reliability::BoardClient::whole(buffer.buffer_id, box, host))
                            : client.unload(reliability::BoardClient::whole(buffer.buffer_id, box, host));
        ASSERT_EQ(r.status, 0u);
        transfers.push_back(r.event_id);
    }
    const size_t before = log_messages(m.log()).size();

    Kx7350_dr_hw_reset reset{0xEEEE, 0, 0, 0, 0, 1};
    ASSERT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &reset), 0);
    EXPECT_EQ(reset.status, 0u);
    for (const uint32_t id : {hold, transfers[0], transfers[1]}) EXPECT_TRUE(m.slot(id).failed);

    const std::vector<std::string> lines = log_messages(m.log());
    size_t queue_reset = lines.size(), first_release = lines.size();
    for (size_t i = before; i < lines.size(); ++i) {
        if (queue_reset == lines.size() && lines[i].find("kx7350_cqueue_reset") != std::string::npos) queue_reset = i;
        if (first_release == lines.size() && (lines[i].find("unlocking user buffer") != std::string::npos ||
                                              lines[i].find("is marked for deletion") != std::string::npos))
            first_release = i;
    }
    ASSERT_LT(queue_reset, lines.size());
    ASSERT_LT(first_release, lines.size());
    EXPECT_LT(queue_reset, first_release);
}

TEST(ResetRequestClients, ClientSleepingForRoomReservesAfreshAfterItsQueueWasReset) {
    BoardUpMachine m({.timeout_ms = 30000});
    const uint32_t sleeper_open = m.open();
    Client resetter(m, 0, m.open());
    // A held queue whose ring is full: the first block waits in the board, 127 call pairs wait
    // behind it, and the next reservation has to sleep.
    std::vector<uint32_t> ids;
    for (uint32_t k = 0; k < 128; ++k) ids.push_back(m.issue(0, 0, {hold_until(1)}));
    std::atomic<uint32_t> late{0};
    std::thread sleeper([&] {
        platform::Machine::KernelThread kt(m.machine);
        late = m.issue(0, 0, {}, sleeper_open);
    });
    const bool slept = eventually([&] {
        return count_containing(log_messages(m.log()), "Command queue 0 full, going to sleep") == 1;
    });
    Kx7350_dr_hw_reset record{0, 0, 0, 1, 0, 0};
    EXPECT_EQ(resetter.request(KX7350_DR_IOCTL_HW_RESET, &record), 0);
    if (!slept) m.release_holds(0, 1);  // lets a sleeper that went unnoticed go on
    sleeper.join();
    ASSERT_TRUE(slept);
    EXPECT_NE(late.load(), KX7350_EVENT_ID_NONE);
    EXPECT_TRUE(eventually([&] { return m.retired(late); }));
    EXPECT_EQ(m.slot(late).failed, 0);
    EXPECT_EQ(m.slot(ids[0]).failed, 1);
    EXPECT_EQ(count_containing(log_messages(m.log()), "queue still full, resetting the hardware"), 0u);
}

// ---- What every full reset leaves behind ----

// The client's full reset request (with a hard reset held first when it names the memory
// interface too) and the driver's own full reset after an error interrupt reach the board by
// different steps; what they leave behind is the same.
struct FullResetRoute {
    const char* name;
    bool driver;      // the driver's own, after an error interrupt; else the client's request
    uint32_t memory;  // the request's memory flag
};

class EveryFullReset : public ::testing::TestWithParam<FullResetRoute> {};

TEST_P(EveryFullReset, WakesTheClientsSleepingForRoomAndLeavesLiveViewsShowingTheirBuffers) {
    const FullResetRoute& route = GetParam();
    BoardUpMachine m({.timeout_ms = 30000});
    const uint32_t sleeper_open = m.open();
    reliability::BoardClient client(m.machine.create_process(), 0);
    ASSERT_TRUE(client.valid());
    // A live view of a buffer of the client's, written through the view. The buffer lies above
    // another: board memory at the view's window offset, reached directly, is not the buffer's.
    const reliability::Shape row{0, 4096, 1, 1};
    ASSERT_EQ(client.allocate(row).status, 0);
    const Kx7350_dr_buffer_attach buffer = client.allocate(row);
    ASSERT_EQ(buffer.status, 0);
    ASSERT_GE(client.buffer_address(buffer.buffer_id), 4096u);
    const Kx7350_dr_buffer_map view = client.map(buffer.buffer_id, row);
    ASSERT_EQ(view.status, 0u);
    const uint32_t uva = static_cast<uint32_t>(view.uva);
    const std::vector<uint8_t> written = reliability::pattern(4096, 1);
    ASSERT_TRUE(client.process->write(uva, written.data(), 4096));
    // Queue 0 held with its ring full, and a client asleep for room in it.
    std::vector<uint32_t> held;
    for (uint32_t k = 0; k < 128; ++k) held.push_back(m.issue(0, 0, {hold_until(1)}));
    std::atomic<uint32_t> late{KX7350_EVENT_ID_NONE};
    std::thread sleeper([&] {
        platform::Machine::KernelThread kt(m.machine);
        late = m.issue(0, 0, {}, sleeper_open);
    });
    const bool slept = eventually([&] {
        return count_containing(log_messages(m.log()), "Command queue 0 full, going to sleep") == 1;
    });

    if (route.driver) {
        m.board().raise_interrupt(KX7350_INT_PCI_ERROR);
    } else {
        Kx7350_dr_hw_reset record{0xEEEE, route.memory, 1, 0, 0, 0};
        EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &record), 0);
        EXPECT_EQ(record.status, 0u);
    }
    if (!slept) m.release_holds(0, 1);  // lets a sleeper that went unnoticed go on
    sleeper.join();
    ASSERT_TRUE(slept);
    // The held work failed; the sleeper reserved afresh on the restarted queue, and its block ran.
    EXPECT_TRUE(eventually([&] { return m.retired(held[0]); }));
    EXPECT_EQ(m.slot(held[0]).failed, 1);
    ASSERT_NE(late.load(), KX7350_EVENT_ID_NONE);
    EXPECT_TRUE(eventually([&] { return m.retired(late); }));
    EXPECT_EQ(m.slot(late).failed, 0);
    EXPECT_EQ(count_containing(log_messages(m.log()), "queue still full, resetting the hardware"), 0u);

    // The view still shows its own buffer, and what is written through it lands there.
    EXPECT_EQ(client.read(uva, 4096), written);
    const std::vector<uint8_t> later = reliability::pattern(4096, 2);
    ASSERT_TRUE(client.process->write(uva, later.data(), 4096));
    std::vector<uint8_t> in_buffer(4096);
    ASSERT_TRUE(m.board().peek(client.buffer_address(buffer.buffer_id), in_buffer.data(), 4096));
    EXPECT_EQ(in_buffer, later);
    EXPECT_EQ(client.unmap(view.map_id), 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, EveryFullReset,
                         ::testing::Values(FullResetRoute{"request", false, 0},
                                           FullResetRoute{"request_memory", false, 1},
                                           FullResetRoute{"error_interrupt", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The full reset's report ----

struct ReportCase {
    const char* name;
    bool render_hang;
    bool dead;
    uint32_t debug_render_dump;
    uint32_t quiet;
    const char* first_line;  // the full reset's first error line, or nullptr for none
    size_t report_lines;     // queue lines and the scratch line
};

class FullResetReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FullResetReport, WritesTheQueueStateUnlessQuietOrARenderHangNobodyAskedAbout) {
    const ReportCase& c = GetParam();
    BoardUpMachine m({.debug_render_dump = c.debug_render_dump});
    per_device* pdev = m.device();
    if (c.render_hang) m.board().set_render_hang(true);
    if (c.dead) m.board().kill();
    const size_t before = log_messages(m.log()).size();
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    const int result = kx7350_big_reset(pdev, KX7350_PRIVATE_OPEN, c.quiet);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    EXPECT_EQ(result, c.dead ? KX7350_DR_ERR_HW_DEAD : 0);
    auto lines = log_messages(m.log());
    std::vector<std::string> errors;
    for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].find("ERROR: ") != std::string::npos) errors.push_back(lines[i]);
    if (c.first_line) {
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors[0].find(c.first_line), std::string::npos) << errors[0];
    }
    EXPECT_EQ(count_containing(errors, "scratch 0x") + count_containing(errors, "scratch[0]"), c.report_lines);
    EXPECT_EQ(count_containing(errors, "registers are gone before reset."), c.dead ? 1u : 0u);
    if (c.dead) {
        m.board().revive();
        m.reset(pdev, RUN, DISABLE, HARD);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, FullResetReport,
    ::testing::Values(ReportCase{"plain", false, false, 0, 0, "not render hang.", 4},
                      ReportCase{"quiet", false, false, 0, 1, nullptr, 0},
                      ReportCase{"render_hang", true, false, 0, 0, nullptr, 0},
                      ReportCase{"render_hang_asked", true, false, 0x80000000, 0, "HWStatus = 0x", 4},
                      ReportCase{"dead_quiet", false, true, 0, 1, "registers are gone before reset.", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A board that stops answering ----

TEST(DeadBoard, RequestsAnswer6UntilAResetFindsTheBoardAgain) {
    BoardUpMachine m({.timeout_ms = 30000});
    Client client(m, 0, m.open());
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    m.board().kill();
    Kx7350_dr_hw_reset full{0xEEEE, 0, 1, 0, 0, 0};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &full), 0);
    EXPECT_EQ(full.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));  // the reset found it gone
    EXPECT_EQ(__atomic_load_n(&m.device()->hardware_dead, __ATOMIC_RELAXED), 1u);
    EXPECT_EQ(m.slot(held).failed, 1);

    const uint32_t stale = held;
    Kx7350_dr_sync sync = sync_record({stale}, KX7350_DR_SYNC_MODE_ALL, -1);
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_SYNC, &sync), 0);
    EXPECT_EQ(sync.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    EXPECT_EQ(sync.events[0].occurred, 0u);
    Kx7350_dr_abort abort{0xEEEE, stale};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_ABORT, &abort), 0);
    EXPECT_EQ(abort.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    Kx7350_dr_configuration config{};
    config.memory_size = 0x1234;
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_CONFIGURATION_GET, &config), 0);
    EXPECT_EQ(config.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));
    EXPECT_EQ(config.memory_size, 0x1234u);  // as the client sent it
    Kx7350_dr_hw_reset again{0xEEEE, 0, 1, 0, 0, 0};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &again), 0);
    EXPECT_EQ(again.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_DEAD));

    // Back again: the full reset that follows an error interrupt finds it and clears the mark.
    m.board().revive();
    m.board().raise_interrupt(KX7350_INT_PCI_ERROR);
    ASSERT_TRUE(eventually([&] {
        MUTEX_ENTER(nullptr, m.device()->per_device_mutex);
        const bool dead = m.device()->hardware_dead != 0;
        MUTEX_EXIT(nullptr, m.device()->per_device_mutex);
        return !dead;
    }));
    Kx7350_dr_configuration alive{};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_CONFIGURATION_GET, &alive), 0);
    EXPECT_EQ(alive.status, 0u);
    const uint32_t after = m.issue(0, 0, {});
    EXPECT_TRUE(eventually([&] { return m.retired(after); }));
}

TEST(ResetRequestClients, RecordThatCannotBeReadChangesNothing) {
    BoardUpMachine m;
    const uint32_t open = m.open();
    const uint32_t held = m.issue(0, 0, {hold_until(1)});
    platform::Process& process = m.machine.create_process();
    {
        platform::Process::Scope scope(process);
        EXPECT_EQ(kx7350_ioctl_do_the_work(m.device(), open, 0x2000, KX7350_DR_IOCTL_HW_RESET),
                  KX7350_DR_ERR_COPY_FAULT);
    }
    EXPECT_TRUE(m.slot(held).in_use);
    EXPECT_EQ(count_containing(log_messages(m.log()), "copyin of Kx7350_dr_hw_reset failed, arg = 0X2000"), 1u);
    m.release_holds(0, 1);
}

}  // namespace
