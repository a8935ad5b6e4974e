// Command queues of a started board: events of every class on the queue their role maps to, the
// done test against the board's counters, wait words across queues, wrap of the ring and of the
// command area, and clients waiting for room. The driver's interrupt path retires the events
// and wakes the clients.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "hwctl/big_reset.h"
#include "hwctl/board_drain.h"
#include "hwctl/event_record.h"
#include "queue_helpers.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;
using namespace std::chrono_literals;


std::vector<std::string>::const_iterator find_message(const std::vector<std::string>& lines, const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// Fills the ring of a held queue with 127 blocks, with or without events.
void fill_ring(StartedQueues& m, uint32_t event_class, bool with_events) {
    for (int i = 0; i < 127; ++i) ASSERT_EQ(m.issue(event_class, {0}, with_events).status, KX7350_DR_OK) << i;
}

class Revision : public ::testing::TestWithParam<uint8_t> {};

TEST_P(Revision, EventsOfEveryClassRunOnTheQueueTheirRoleMapsTo) {
    StartedQueues m(BoardUpOptions{.pci_revision = GetParam()});
    uint32_t retired_before[KX7350_EVENT_CLASSES];
    for (uint32_t k : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_RENDER, KX7350_EVENT_CLASS_UNLOAD}) retired_before[k] = m.retired_count(k);
    m.board().record_accesses(true);
    std::vector<uint32_t> ids;
    for (int round = 0; round < 3; ++round)
        for (uint32_t k : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_RENDER, KX7350_EVENT_CLASS_UNLOAD}) {
            auto issued = m.issue(k, {0, 0});
            ASSERT_EQ(issued.status, KX7350_DR_OK);
            EXPECT_EQ(kx7350_event_id_tag(issued.event_id), kx7350_event_tag(k));
            EXPECT_EQ(kx7350_event_id_board(issued.event_id), 0u);
            ids.push_back(issued.event_id);
        }
    ASSERT_TRUE(m.idle());
    m.board().record_accesses(false);

    const uint32_t render_queue = GetParam() < 2 ? 0 : 2, unload_queue = GetParam() < 2 ? 2 : 0;
    EXPECT_EQ(m.device()->queue_map[KX7350_EVENT_CLASS_LOAD], 0u);
    EXPECT_EQ(m.device()->queue_map[KX7350_EVENT_CLASS_RENDER], render_queue);
    EXPECT_EQ(m.device()->queue_map[KX7350_EVENT_CLASS_UNLOAD], unload_queue);
    for (uint32_t id : ids) {
        const uint32_t q = m.device()->queue_map[kx7350_event_class(id)];
        EXPECT_TRUE(kx7350_event_done(m.slot(id).scratch_level, m.reg(scratch_register(q))));
    }
    EXPECT_EQ(m.reg(scratch_register(0)), 6u);
    EXPECT_EQ(m.reg(scratch_register(2)), 3u);
    ASSERT_TRUE(m.all_retired(ids));
    for (uint32_t k : {KX7350_EVENT_CLASS_LOAD, KX7350_EVENT_CLASS_RENDER, KX7350_EVENT_CLASS_UNLOAD}) EXPECT_EQ(m.retired_count(k) - retired_before[k], 3u);
    m.lock();
    EXPECT_EQ(m.queue(0)->events_pending + m.queue(2)->events_pending, 0u);
    m.unlock();

    // Queue 1 is never started nor given work.
    for (const auto& access : m.board().accesses()) {
        if (!access.write) continue;
        EXPECT_FALSE(access.offset >= RenderProducer && access.offset < DmaOutProducer) << std::hex << access.offset;
        if (access.offset == QueueControl) {
            EXPECT_TRUE(access.value & (KX7350_QUEUE_CONTROL_RESET << 1));
        }
    }
    m.lock();
    EXPECT_EQ(m.queue(1)->active, 0u);
    m.unlock();
    EXPECT_EQ(m.board().guest_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Revision, ::testing::Values(uint8_t{1}, uint8_t{2}),
                         [](const auto& info) { return "Revision" + std::to_string(info.param); });

// Each event's block waits for Scratch3 to reach its number; the test lets them run one at a
// time across the wrap of the queue's counter.
TEST(DoneTest, SaysDoneExactlyWhenTheCounterPassesEachLevelAcrossTheWrap) {
    StartedQueues m;
    const uint32_t q = m.device()->queue_map[KX7350_EVENT_CLASS_LOAD];
    const auto first = m.issue(KX7350_EVENT_CLASS_LOAD, {0});
    ASSERT_EQ(first.status, KX7350_DR_OK);
    ASSERT_TRUE(m.idle());
    ASSERT_TRUE(m.all_retired({first.event_id}));
    // Four thousand million events would bring the counter to its wrap: the queue's level and
    // the board's counter are set just short of it instead.
    m.lock();
    m.queue(q)->scratch_level = 0xFFFFFFFD;
    m.set_reg(scratch_register(q), 0xFFFFFFFD);
    m.unlock();

    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 6; ++i) ids.push_back(m.issue(KX7350_EVENT_CLASS_LOAD, {sync_reg_word(Scratch3, KX7350_SYNC_GE, i + 1)}).event_id);
    EXPECT_EQ(m.slot(ids[2]).scratch_level, 0u);
    for (uint32_t passed = 0; passed <= 6; ++passed) {
        m.set_reg(Scratch3, passed);
        ASSERT_TRUE(m.idle());
        const uint32_t counter = m.reg(scratch_register(q));
        ASSERT_EQ(counter, 0xFFFFFFFD + passed);
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_EQ(kx7350_event_done(m.slot(ids[i]).scratch_level, counter), i < passed)
                << "event " << i << " with " << passed << " passed";
    }
    EXPECT_TRUE(m.all_retired(ids));
}

TEST(WaitWord, HoldsABlockOfAnotherQueueUntilTheEventIsDone) {
    StartedQueues m;  // revision 2: load on queue 0, render on queue 2
    const uint32_t load = m.issue(KX7350_EVENT_CLASS_LOAD, {sync_reg_word(Scratch3, KX7350_SYNC_GE, 1)}).event_id;

    m.lock();
    uint64_t wait = 0;
    ASSERT_EQ(kx7350_cqueue_build_sync(m.device(), load, KX7350_EVENT_ID_LOAD_TAG, &wait), KX7350_DR_OK);
    auto render = m.issue_locked(KX7350_EVENT_CLASS_RENDER, {wait}, true, KX7350_PRIVATE_OPEN);
    m.unlock();
    ASSERT_EQ(render.status, KX7350_DR_OK);

    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(scratch_register(0)), 0u);
    EXPECT_EQ(m.reg(scratch_register(2)), 0u);

    m.set_reg(Scratch3, 1);
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(scratch_register(0)), 1u);
    EXPECT_EQ(m.reg(scratch_register(2)), 1u);
    ASSERT_TRUE(m.all_retired({load}));
    m.lock();
    EXPECT_EQ(kx7350_cqueue_build_sync(m.device(), load, KX7350_EVENT_ID_LOAD_TAG, &wait), KX7350_DR_ERR_EVENT_FINISHED);
    m.unlock();
}

// Many blocks of many sizes: the ring and the command area wrap, every block runs exactly once.
TEST(Submission, RingAndAreaWrapOverManySubmissions) {
    StartedQueues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO | LOG_DETAIL));
    const uint32_t client = m.client();
    std::mt19937 random(7350);
    constexpr uint32_t kBlocks = 1000;
    uint32_t area_wraps = 0;
    uint64_t* last = nullptr;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        std::vector<uint64_t> words(random() % 400, 0);
        words.push_back(incr_reg_word(Scratch2, 1));
        // All event slots pending: the board or the interrupt path is behind (a slow or busy
        // machine); a client would wait for its events, the test waits for a slot.
        Issued issued{};
        eventually([&] {
            issued = m.issue(KX7350_EVENT_CLASS_RENDER, words, true, client);
            return issued.status != KX7350_DR_ERR_NO_ROOM;
        });
        ASSERT_EQ(issued.status, KX7350_DR_OK) << i;
        if (last && issued.block < last) ++area_wraps;
        last = issued.block;
    }
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), kBlocks);
    EXPECT_EQ(m.reg(scratch_register(2)), kBlocks);
    EXPECT_GT(area_wraps, 5u);
    m.lock();
    EXPECT_EQ(m.queue(2)->wrapped, 1u);
    m.unlock();
    EXPECT_EQ(m.board().guest_errors(), 0u);
    EXPECT_EQ(m.reg(InterruptStatus) & KX7350_INT_ERRORS, 0u);
}

// Blocks that run only in order: a block overwritten before it ran would stall the queue or
// run twice, and the count would not come out. The board stops and goes on meanwhile, so the
// writer keeps catching up with it.
TEST(Submission, TheWriterNeverOverwritesABlockTheBoardHasNotFinished) {
    StartedQueues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO) | reset_trace());
    struct StopAndGo {
        explicit StopAndGo(platform::BoardModel& board)
            : thread([this, &board] {
                  while (running) {
                      board.hang_queue(2);
                      std::this_thread::sleep_for(3ms);
                      board.release_queue(2);
                      std::this_thread::sleep_for(2ms);
                  }
              }) {}
        ~StopAndGo() {
            running = false;
            thread.join();
        }
        std::atomic<bool> running{true};
        std::thread thread;
    };
    auto stop_and_go = std::make_unique<StopAndGo>(m.board());
    std::mt19937 random(17);
    constexpr uint32_t kBlocks = 2000;
    uint32_t area_wraps = 0;
    uint64_t* last = nullptr;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        std::vector<uint64_t> words{sync_reg_word(Scratch2, KX7350_SYNC_EQ, i), incr_reg_word(Scratch2, 1)};
        uint32_t size = 2 + random() % 500;
        if (random() % 3 == 0) {
            // Exactly the room the counts show, where that can be one block.
            m.lock();
            const uint32_t room = random() % 2 ? m.queue(2)->free_head : m.queue(2)->free_tail;
            m.unlock();
            if (room >= 3 && room <= 512) size = room - 1;
        }
        words.resize(size, 0);
        auto issued = m.issue(KX7350_EVENT_CLASS_RENDER, words, false);
        ASSERT_EQ(issued.status, KX7350_DR_OK) << i;
        if (last && issued.block < last) ++area_wraps;
        last = issued.block;
    }
    stop_and_go.reset();
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), kBlocks);
    EXPECT_TRUE(full_resets(m.log()).empty());
    EXPECT_GT(area_wraps, 50u);
    EXPECT_TRUE(has_message(m.log(), "Command Queue Full, busy waiting ...."));  // the writer caught up
    EXPECT_EQ(m.board().guest_errors(), 0u);
    EXPECT_EQ(m.reg(InterruptStatus) & KX7350_INT_ERRORS, 0u);
}

TEST(FullQueue, ClientsSleepAndAreWokenInOrderOfArrival) {
    StartedQueues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO));
    const uint32_t arrivals[] = {m.client(), m.client(), m.client()};
    m.board().hang_queue(2);
    fill_ring(m, KX7350_EVENT_CLASS_RENDER, true);

    std::mutex done_mutex;
    std::vector<uint32_t> done;
    std::vector<std::thread> clients;
    for (uint32_t client : arrivals) {
        clients.emplace_back([&, client] {
            platform::Machine::KernelThread kernel(m.machine);
            auto issued = m.issue(KX7350_EVENT_CLASS_RENDER, {incr_reg_word(Scratch2, 1)}, true, client);
            std::lock_guard lock(done_mutex);
            EXPECT_EQ(issued.status, KX7350_DR_OK) << client;
            done.push_back(client);
        });
        ASSERT_TRUE(m.asleep(client));
    }
    m.lock();
    EXPECT_EQ(m.queue(2)->sleeper_count, 3u);
    m.unlock();

    // The interrupt path retires the ring's events and wakes the sleepers.
    m.board().release_queue(2);
    for (auto& t : clients) t.join();
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), 3u);
    EXPECT_EQ(done.size(), 3u);
    const auto lines = log_messages(m.log());
    auto woken = [&](uint32_t client) {
        return find_message(lines, "Waking up client " + std::to_string(client) + " ");
    };
    ASSERT_NE(woken(arrivals[2]), lines.end());
    EXPECT_LT(woken(arrivals[0]), woken(arrivals[1]));
    EXPECT_LT(woken(arrivals[1]), woken(arrivals[2]));
    m.lock();
    EXPECT_EQ(m.queue(2)->sleeper_count, 0u);
    EXPECT_EQ(m.queue(2)->sleepers, nullptr);
    m.unlock();
}

// The wait event is shared by every wait of a client: a signal left over from an earlier wait
// ends the sleep at once, and the client must find its room short and sleep again.
TEST(FullQueue, ALeftoverSignalIsNotTakenForRoom) {
    StartedQueues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO));
    const uint32_t sleeper = m.client();
    m.board().hang_queue(2);
    fill_ring(m, KX7350_EVENT_CLASS_RENDER, true);
    KeSetEvent(&m.po(sleeper)->wait_event, 0, FALSE);

    std::atomic<uint32_t> status{0xDEAD};
    std::thread client([&] {
        platform::Machine::KernelThread kernel(m.machine);
        status = m.issue(KX7350_EVENT_CLASS_RENDER, {incr_reg_word(Scratch2, 1)}, true, sleeper).status;
    });
    ASSERT_TRUE(m.asleep(sleeper));
    m.lock();
    EXPECT_EQ(m.queue(2)->ring_free, 1u);
    EXPECT_EQ(m.queue(2)->producer, 254u);
    m.unlock();
    m.board().release_queue(2);
    client.join();
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(status.load(), KX7350_DR_OK);
    EXPECT_EQ(m.reg(Scratch2), 1u);
    const auto lines = log_messages(m.log());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("going to sleep") != std::string::npos; }),
              2);
}

TEST(FullQueue, ASleepThatTimesOutResetsTheBoardAndTheQueueRestarts) {
    StartedQueues m(BoardUpOptions{.timeout_ms = 200});
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR) | reset_trace());
    const uint32_t client = m.client();
    m.board().hang_queue(2);
    fill_ring(m, KX7350_EVENT_CLASS_RENDER, true);

    auto issued = m.issue(KX7350_EVENT_CLASS_RENDER, {0}, true, client);
    EXPECT_EQ(issued.status, KX7350_DR_ERR_HW_HANG);
    char open_field[8];
    std::snprintf(open_field, sizeof open_field, "%2u", client);
    EXPECT_EQ(full_resets(m.log()), std::vector<std::string>{open_field});
    EXPECT_TRUE(has_message(m.log(), "queue still full, resetting the hardware", true));
    m.lock();
    EXPECT_EQ(m.po(client)->list_next, m.po(client));
    m.unlock();

    // The reset retired the events as failed; the next reservation starts the queue afresh.
    m.lock();
    EXPECT_EQ(m.queue(2)->events_pending, 0u);
    m.unlock();
    issued = m.issue(KX7350_EVENT_CLASS_RENDER, {incr_reg_word(Scratch2, 1)}, true, client);
    ASSERT_EQ(issued.status, KX7350_DR_OK);
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), 1u);
    EXPECT_TRUE(m.all_retired({issued.event_id}));
}

TEST(FullQueue, AClientWokenByAResetReservesAfreshOnTheRestartedQueue) {
    StartedQueues m;
    const uint32_t sleeper = m.client();
    m.board().hang_queue(2);
    fill_ring(m, KX7350_EVENT_CLASS_RENDER, true);

    std::atomic<uint32_t> status{0xDEAD};
    std::thread client([&] {
        platform::Machine::KernelThread kernel(m.machine);
        status = m.issue(KX7350_EVENT_CLASS_RENDER, {incr_reg_word(Scratch2, 1)}, true, sleeper).status;
    });
    ASSERT_TRUE(m.asleep(sleeper));
    m.lock();
    kx7350_big_reset(m.device(), KX7350_PRIVATE_OPEN, 0);
    m.unlock();
    client.join();
    EXPECT_EQ(status.load(), KX7350_DR_OK);
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), 1u);
    m.lock();
    EXPECT_EQ(m.queue(2)->producer, 2u);  // the only block of the restarted queue
    m.unlock();
}

// Nothing pending: the reservation polls the board, holding the board mutex.
struct PollCase {
    uint32_t timeout_ms;
    uint32_t polls;
};

class PollBound : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollBound, AFullQueueIsPolledOncePerMillisecondOfTheBound) {
    StartedQueues m(BoardUpOptions{.timeout_ms = GetParam().timeout_ms, .stall_scale = 0.001});
    m.board().hang_queue(0);
    fill_ring(m, KX7350_EVENT_CLASS_LOAD, false);
    m.board().record_accesses(true);
    EXPECT_EQ(m.issue(KX7350_EVENT_CLASS_LOAD, {0}, false).status, KX7350_DR_ERR_HW_HANG);
    m.board().record_accesses(false);
    // Up to the full reset, which opens by reading HwStatus.
    auto accesses = m.board().accesses();
    auto reset = std::find_if(accesses.begin(), accesses.end(), [](const auto& a) { return a.offset == HwStatus; });
    auto consumer_reads =
        std::count_if(accesses.begin(), reset, [](const auto& a) { return !a.write && a.offset == DmaInConsumer; });
    EXPECT_EQ(consumer_reads, GetParam().polls + 1);  // the refresh before the polls
}

INSTANTIATE_TEST_SUITE_P(Bounds, PollBound, ::testing::Values(PollCase{20, 20}, PollCase{0, 10000}),
                         [](const auto& info) { return "TimeoutMs" + std::to_string(info.param.timeout_ms); });

TEST(FullQueue, APrivateRequestPollsUntilTheBoardMakesRoom) {
    StartedQueues m;
    kx7350_log_mask_set(reset_trace());
    m.board().hang_queue(0);
    fill_ring(m, KX7350_EVENT_CLASS_LOAD, false);
    m.board().record_accesses(true);
    std::thread board_resumes([&] {
        platform::Machine::KernelThread kernel(m.machine);
        // The board goes on only once the request has polled it: the read that refreshes the
        // consumer, then at least one poll.
        EXPECT_TRUE(eventually([&] {
            auto accesses = m.board().accesses();
            return std::count_if(accesses.begin(), accesses.end(),
                                 [](const auto& a) { return !a.write && a.offset == DmaInConsumer; }) >= 2;
        }));
        m.board().release_queue(0);
    });
    auto issued = m.issue(KX7350_EVENT_CLASS_LOAD, {incr_reg_word(Scratch2, 1)}, false);
    board_resumes.join();
    EXPECT_EQ(issued.status, KX7350_DR_OK);
    EXPECT_TRUE(full_resets(m.log()).empty());
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(Scratch2), 1u);
}

}  // namespace

// The drainer's own blocks (a compaction's or resize's copies and their fence) wait for room with
// the board let go, ahead of the clients asleep for room: another open takes the board while the
// drainer waits, the sleeper woken by the room the board makes sleeps at the drain, and the
// drainer's block is committed before anything of the sleeper's.
TEST(FullQueue, TheDrainersReservationPollsAheadOfSleepersWithTheBoardLetGo) {
    StartedQueues m;
    kx7350_log_mask_set(reset_trace());
    const uint32_t sleeper = m.client(), holder = m.client(), other = m.client();
    m.board().hang_queue(2);
    fill_ring(m, KX7350_EVENT_CLASS_RENDER, true);
    std::atomic<uint32_t> sleeper_status{0xDEAD};
    std::thread client([&] {
        platform::Machine::KernelThread kernel(m.machine);
        sleeper_status = m.issue(KX7350_EVENT_CLASS_RENDER, {incr_reg_word(Scratch3, 1)}, false, sleeper).status;
    });
    ASSERT_TRUE(m.asleep(sleeper));

    m.board().record_accesses(true);
    std::thread board_resumes([&] {
        platform::Machine::KernelThread kernel(m.machine);
        EXPECT_TRUE(eventually([&] {
            auto accesses = m.board().accesses();
            return std::count_if(accesses.begin(), accesses.end(),
                                 [](const auto& a) {
                                     return !a.write && a.offset == DmaInConsumer + 2 * KX7350_QUEUE_REGISTER_STRIDE;
                                 }) >= 2;
        }));
        // The drainer waits with the board let go.
        m.lock(other);
        m.unlock(other);
        m.board().release_queue(2);
    });
    m.lock(holder);
    kx7350_drain_begin(m.device(), holder);
    uint32_t status = 0xDEAD;
    uint64_t* block = kx7350_cqueue_free_space_draining(m.device(), holder, 2, 2, &status);
    board_resumes.join();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(status, KX7350_DR_OK);
    EXPECT_EQ(sleeper_status.load(), 0xDEADu) << "the sleeper queued nothing while the board drains";
    block[0] = incr_reg_word(Scratch2, 1);
    const uint32_t holder_producer = (m.queue(2)->producer + 2) & m.queue(2)->ring_mask;
    EXPECT_EQ(kx7350_cqueue_write(m.device(), holder, 2, block, 1, nullptr), KX7350_DR_OK);
    EXPECT_EQ(m.queue(2)->producer, holder_producer);
    kx7350_drain_end(m.device(), holder);
    m.unlock(holder);

    client.join();
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(sleeper_status.load(), KX7350_DR_OK);
    EXPECT_EQ(m.reg(Scratch2), 1u);
    EXPECT_EQ(m.reg(Scratch3), 1u);
    EXPECT_TRUE(full_resets(m.log()).empty());
}
