// Reservation, commit and the queue-room wake-up, with a page of test memory standing for the
// register window: the test plays the board by setting the Consumer register.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "../core/seed.h"
#include "queue_machine.h"

namespace {

using namespace kx7350_test;
using namespace std::chrono_literals;

QueueMachineOptions fake_board(uint32_t timeout_ms = 3000) {
    QueueMachineOptions options;
    options.stall_scale = 0.001;
    options.timeout_ms = timeout_ms;
    return options;
}

struct Counts {
    uint64_t* write;
    uint32_t head, tail, ring_free, producer;
    bool operator==(const Counts&) const = default;
};
Counts counts(const cqueue* cq) { return {cq->cmd_write, cq->free_head, cq->free_tail, cq->ring_free, cq->producer}; }

// A started queue 2 (0x2000 qwords) whose writer and reader stand where the test puts them.
struct Space : QueueMachine {
    explicit Space(uint32_t timeout_ms = 3000) : QueueMachine(fake_board(timeout_ms)) {
        kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO | LOG_DETAIL) | reset_trace());
        kx7350_cqueue_start(device(), KX7350_PRIVATE_OPEN, 2, queue(2));
    }
    cqueue* cq() { return queue(2); }
    uint64_t* reserve(uint32_t count, uint32_t* status, uint32_t client = KX7350_PRIVATE_OPEN) {
        lock(client);
        uint64_t* block = kx7350_cqueue_free_space(device(), client, 2, count, status);
        unlock(client);
        return block;
    }
    int commit(uint64_t* block, uint32_t n, event_slot* slot = nullptr) {
        lock();
        int status = kx7350_cqueue_write(device(), KX7350_PRIVATE_OPEN, 2, block, n, slot);
        unlock();
        return status;
    }
};

TEST(Reserve, ABlockIsAtMostOnePageWithItsReturn) {
    Space s;
    const Counts before = counts(s.cq());
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(512, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_NO_ROOM);
    EXPECT_EQ(s.reserve(0xFFFFFFFF, nullptr), nullptr);
    EXPECT_EQ(counts(s.cq()), before);
    EXPECT_TRUE(has_message(s.log(), "request 512 is greater than a physical page", true));

    uint64_t* block = s.reserve(511, &status);
    EXPECT_EQ(status, KX7350_DR_OK);
    EXPECT_EQ(block, s.cq()->cmd_kva);
    EXPECT_EQ(s.commit(block, 511), KX7350_DR_OK);
    EXPECT_EQ(s.cq()->cmd_write, s.cq()->cmd_kva + 512);
    EXPECT_EQ(block[511], KX7350_CMD_RETURN_WORD);
}

TEST(Reserve, ABlockThatDoesNotFitItsPageSkipsToTheNext) {
    Space s;
    cqueue* cq = s.cq();
    cq->cmd_write = cq->cmd_kva + 510;
    cq->free_tail = 0x2000 - 510;
    uint32_t status = 0xDEAD;
    uint64_t* block = s.reserve(3, &status);
    EXPECT_EQ(status, KX7350_DR_OK);
    EXPECT_EQ(block, cq->cmd_kva + 512);
    EXPECT_EQ(cq->free_tail, 0x2000u - 512);
    EXPECT_TRUE(has_message(s.log(), "Adding 2 qwords to 4 wanted, queue 2 round up"));
    EXPECT_TRUE(has_message(s.log(), "plus 2."));
}

TEST(Commit, ABlockEndingTheAreaWrapsTheWriterToItsStart) {
    Space s;
    cqueue* cq = s.cq();
    // The board has called a block at qword 0x100; the writer is at the last page.
    cq->cmd_read = cq->cmd_kva + 0x100;
    cq->free_head = 0x100;
    cq->cmd_write = cq->cmd_kva + 0x2000 - 512;
    cq->free_tail = 512;
    uint32_t status = 0xDEAD;
    uint64_t* block = s.reserve(511, &status);
    ASSERT_EQ(block, cq->cmd_kva + 0x2000 - 512);
    EXPECT_EQ(s.commit(block, 511), KX7350_DR_OK);
    EXPECT_EQ(cq->cmd_write, cq->cmd_kva);
    EXPECT_EQ(cq->free_tail, 0u);
    EXPECT_EQ(cq->free_head, 0x100u);
    EXPECT_TRUE(has_message(s.log(), "queue 2 wrapping at the end"));

    // Room behind the writer now ends one qword before the board's block.
    block = s.reserve(0xFE, &status);
    EXPECT_EQ(block, cq->cmd_kva);
}

TEST(Reserve, TheWriterNeverReachesTheBlockTheBoardReads) {
    Space s(1);
    cqueue* cq = s.cq();
    // The board still reads the block at the area's start: a block ending the area would wrap
    // the writer onto it.
    cq->cmd_write = cq->cmd_kva + 0x2000 - 512;
    cq->free_tail = 512;
    cq->producer = 2;
    cq->ring_free = 254;
    s.set_reg(consumer_register(2), 0);
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(511, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(full_resets(s.log()).size(), 1u);

    // Behind the writer, the room ends one qword before the board's block.
    kx7350_cqueue_start(s.device(), KX7350_PRIVATE_OPEN, 2, cq);
    cq->cmd_write = cq->cmd_kva;
    cq->cmd_read = cq->cmd_kva + 0x40;
    cq->free_head = 0x40;
    cq->free_tail = 0;
    cq->wrapped = 1;
    cq->ring_kva[255] = cq->cmd_bus_address + 8 * 0x40;
    EXPECT_EQ(s.reserve(0x3E, &status), cq->cmd_kva);  // 0x3F qwords with the Return
    EXPECT_EQ(s.reserve(0x3F, &status), nullptr);
    EXPECT_EQ(full_resets(s.log()).size(), 2u);
}

TEST(Commit, FillsTheRingAndTheEventAndMovesTheProducer) {
    Space s;
    cqueue* cq = s.cq();
    cq->producer = 254;
    cq->ring_free = 255;
    s.set_reg(consumer_register(2), 254);
    cq->scratch_level = 41;
    event_slot slot{};
    slot.timeout_count = 9;
    slot.failed = 1;
    uint32_t status = 0xDEAD;
    uint64_t* block = s.reserve(3, &status);
    block[0] = 0x1111;
    block[1] = 0x2222;
    s.lock(5);
    EXPECT_EQ(kx7350_cqueue_write(s.device(), 5, 2, block, 2, &slot), KX7350_DR_OK);
    s.unlock(5);

    const uint64_t bus = cq->cmd_bus_address + 8 * static_cast<uint64_t>(block - cq->cmd_kva);
    EXPECT_EQ(block[2], kx7350_command_event_increment(2));
    EXPECT_EQ(static_cast<uint32_t>(block[2]), 0x11A0u);
    EXPECT_EQ(static_cast<uint32_t>(block[2] >> 32), 0x68000000u);
    EXPECT_EQ(block[3], KX7350_CMD_RETURN_WORD);
    EXPECT_EQ(cq->ring_kva[254], KX7350_CMD_CALL_WORD);
    EXPECT_EQ(cq->ring_kva[255], bus);
    EXPECT_EQ(cq->producer, 0u);
    EXPECT_EQ(cq->wrapped, 1u);
    EXPECT_EQ(cq->ring_free, 253u);
    EXPECT_EQ(s.reg(producer_register(2)), 0u);
    EXPECT_EQ(cq->scratch_level, 42u);
    EXPECT_EQ(cq->events_pending, 1u);
    EXPECT_EQ(cq->cmd_write, block + 4);
    EXPECT_EQ(slot.in_use, 1u);
    EXPECT_EQ(slot.client, 5u);
    EXPECT_EQ(slot.failed, 0u);
    EXPECT_EQ(slot.scratch_level, 42u);
    EXPECT_EQ(slot.ring_end, 0u);
    EXPECT_EQ(slot.incr_address, bus + 16);
    EXPECT_EQ(slot.timeout_count, 0u);
}

TEST(Commit, ABlockCrossingItsPageOrLeavingTheAreaChangesNothing) {
    Space s;
    cqueue* cq = s.cq();
    const Counts before = counts(cq);
    event_slot slot{};
    EXPECT_EQ(s.commit(cq->cmd_kva + 510, 1, &slot), KX7350_DR_ERR_NO_ROOM);  // 3 qwords, 2 left
    EXPECT_EQ(s.commit(cq->cmd_kva + 510, 0xFFFFFFFF), KX7350_DR_ERR_NO_ROOM);
    EXPECT_EQ(s.commit(cq->cmd_kva - 512, 1), KX7350_DR_ERR_FAILED);
    EXPECT_EQ(s.commit(cq->cmd_kva + 0x2000, 1), KX7350_DR_ERR_FAILED);
    EXPECT_EQ(counts(cq), before);
    EXPECT_EQ(slot.in_use, 0u);
    EXPECT_EQ(cq->cmd_kva[510], 0u);
    EXPECT_TRUE(has_message(s.log(), "request 1 is not aligned in sub Command queue", true));
    EXPECT_TRUE(has_message(s.log(), "is outside of"));
}

// A full queue with nothing pending: the board is polled, by private and client requests alike.
class FullQueuePoll : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FullQueuePoll, PollsThenDumpsAndResets) {
    const uint32_t client = GetParam();
    Space s(5);
    cqueue* cq = s.cq();
    cq->producer = 254;  // Consumer 0: one free slot
    cq->ring_free = 1;
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(3, &status, client), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_HW_HANG);
    // The full reset, not quiet, on behalf of the client.
    EXPECT_EQ(full_resets(s.log()), std::vector<std::string>{client == KX7350_PRIVATE_OPEN ? "99" : " 3"});
    EXPECT_EQ(cq->active, 0u);
    EXPECT_TRUE(has_message(s.log(), "Command Queue Full, busy waiting ...."));
    EXPECT_TRUE(has_message(s.log(), "Command queue 2 still full after busy wait (need 4 have 0, 8192) real queue 1", true));
}

INSTANTIATE_TEST_SUITE_P(Clients, FullQueuePoll, ::testing::Values(KX7350_PRIVATE_OPEN, 3u));

TEST(Reserve, APrivateRequestThatWouldSleepFailsAtOnce) {
    Space s;
    cqueue* cq = s.cq();
    cq->producer = 254;
    cq->ring_free = 1;
    cq->events_pending = 1;
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(3, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_FAILED);
    EXPECT_TRUE(full_resets(s.log()).empty());
    EXPECT_FALSE(has_message(s.log(), "busy waiting"));
    EXPECT_TRUE(has_message(s.log(), "per_open is NULL or private", true));
}

// Clients on the sleeper list as a sleeping reservation leaves them.
void put_to_sleep(cqueue* cq, per_open* po, uint32_t need) {
    po->queue_space_wait = 1;
    po->wait_mode = need;
    if (!cq->sleepers) {
        cq->sleepers = po->list_prev = po->list_next = po;
    } else {
        po->list_prev = cq->sleepers->list_prev;
        po->list_next = cq->sleepers;
        po->list_prev->list_next = po;
        cq->sleepers->list_prev = po;
    }
    ++cq->sleeper_count;
}
bool signalled(per_open* po) { return KeReadStateEvent(&po->wait_event) != 0; }

TEST(Wakeup, WakesInOrderUpToTheFirstClientWhoseRoomIsNotThere) {
    Space s;
    cqueue* cq = s.cq();
    // The board called a block at 0x800, the writer stands at 0x1000: head 0x800, tail 0x1000.
    cq->cmd_write = cq->cmd_kva + 0x1000;
    cq->producer = 8;
    cq->wrapped = 0;
    cq->ring_kva[3] = cq->cmd_bus_address + 8 * 0x800;
    s.set_reg(consumer_register(2), 4);
    put_to_sleep(cq, s.po(7), 0x1000);  // the whole tail
    put_to_sleep(cq, s.po(2), 0x800);   // the head is one qword short
    put_to_sleep(cq, s.po(9), 0x10);    // would fit, but may not pass client 2
    put_to_sleep(cq, s.po(4), 0x10);
    s.po(4)->queue_space_wait = 0;      // woken earlier, not yet run: passed over

    s.lock();
    kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
    s.unlock();
    EXPECT_TRUE(signalled(s.po(7)));
    EXPECT_EQ(s.po(7)->queue_space_wait, 0u);
    EXPECT_FALSE(signalled(s.po(2)));
    EXPECT_FALSE(signalled(s.po(9)));
    EXPECT_FALSE(signalled(s.po(4)));
    EXPECT_EQ(cq->sleeper_count, 4u);  // woken clients leave the list themselves
    EXPECT_TRUE(has_message(s.log(), "Waking up client 7 on Queue not full."));

    // The board moved on: 2 and 9 fit now, in that order.
    cq->ring_kva[5] = cq->cmd_bus_address + 8 * 0x900;
    s.set_reg(consumer_register(2), 6);
    s.lock();
    kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
    s.unlock();
    EXPECT_TRUE(signalled(s.po(2)));
    EXPECT_TRUE(signalled(s.po(9)));
    auto lines = messages(s.log());
    auto at = [&](const char* text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    EXPECT_LT(at("Waking up client 2 "), at("Waking up client 9 "));
}

TEST(Wakeup, StopsWhenTheRingIsFullAndWakesEveryoneAfterAReset) {
    Space s;
    cqueue* cq = s.cq();
    cq->producer = 254;  // one free ring slot
    put_to_sleep(cq, s.po(1), 4);
    put_to_sleep(cq, s.po(2), 4);
    s.lock();
    kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_FALSE(signalled(s.po(1)));

    kx7350_cqueue_reset(s.device(), KX7350_PRIVATE_OPEN, 2);
    kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
    s.unlock();
    EXPECT_TRUE(signalled(s.po(1)));
    EXPECT_TRUE(signalled(s.po(2)));
}

TEST(Reserve, ANewcomerWaitsBehindSleepersEvenWithRoomAndIsWokenInTurn) {
    Space s;
    cqueue* cq = s.cq();
    put_to_sleep(cq, s.po(6), 8);  // an earlier client, asleep
    cq->events_pending = 1;

    std::atomic<uint64_t*> block{nullptr};
    std::atomic<uint32_t> status{0xDEAD};
    std::thread newcomer([&] {
        platform::Machine::KernelThread kernel(s.machine);
        uint32_t st = 0xDEAD;
        block = s.reserve(3, &st, 3);
        status = st;
    });
    // The newcomer sleeps, on the list behind client 6.
    ASSERT_TRUE(s.asleep(3));
    s.lock();
    EXPECT_EQ(s.po(3)->wait_mode, 512u);
    EXPECT_EQ(cq->sleepers, s.po(6));
    EXPECT_EQ(s.po(6)->list_next, s.po(3));
    kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
    s.unlock();
    newcomer.join();
    EXPECT_EQ(status.load(), KX7350_DR_OK);
    EXPECT_EQ(block.load(), cq->cmd_kva);
    EXPECT_EQ(s.po(3)->list_next, s.po(3));  // off the list again
    EXPECT_EQ(cq->sleepers, s.po(6));
    EXPECT_EQ(cq->sleeper_count, 1u);
    auto lines = messages(s.log());
    auto at = [&](const char* text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
    };
    EXPECT_NE(at("Command queue 2 full, going to sleep wanting 512 entries"), lines.end());
    EXPECT_LT(at("Waking up client 6 "), at("Waking up client 3 "));
}

// The board as a random process: whatever the sizes and the board's pace, a reservation never
// hands out a qword of a block the board has not finished, nor more than 127 pending blocks.
TEST(Reserve, RandomTrafficNeverOverwritesAPendingBlock) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Space s(1);
    kx7350_log_mask_set(0);
    cqueue* cq = s.cq();

    struct Block {
        const uint64_t* start;
        uint32_t qwords;
    };
    std::vector<Block> committed;  // since the last start of the queue
    uint32_t called = 0;           // blocks the board has called
    uint32_t resets = 0;
    uint32_t stalled = 0;
    for (int step = 0; step < 20000; ++step) {
        // The board calls up to three further blocks, or stalls for a while; it finished every
        // block before the last one it called.
        if (stalled) {
            --stalled;
        } else if (random() % 16 == 0) {
            stalled = random() % 20;
        } else {
            const uint32_t waiting = static_cast<uint32_t>(committed.size()) - called;
            called += std::min<uint32_t>(waiting, random() % 4);
        }
        s.set_reg(consumer_register(2), (2 * called) & 255);

        // Small and large blocks, and blocks that fill exactly the room the board leaves.
        uint32_t count = random() % 64;
        if (random() % 4 == 0) count = random() % 512;
        if (random() % 3 == 0) {
            s.lock();
            kx7350_cqueue_update(s.device(), KX7350_PRIVATE_OPEN, cq);
            s.unlock();
            const uint32_t room = random() % 2 ? cq->free_head : cq->free_tail;
            if (room >= 1 && room <= 512) count = room - 1;
        }
        uint32_t status = 0xDEAD;
        uint64_t* block = s.reserve(count, &status);
        if (!block) {
            ASSERT_EQ(status, KX7350_DR_ERR_HW_HANG);
            committed.clear();  // the reset dropped everything; the queue restarts empty
            called = 0;
            s.set_reg(consumer_register(2), 0);
            ++resets;
            continue;
        }
        const uint64_t first = static_cast<uint64_t>(block - cq->cmd_kva);
        ASSERT_LE(first + count + 1, 0x2000u);
        ASSERT_LE(first % 512 + count + 1, 512u) << "block crosses its page";
        for (uint32_t k = called ? called - 1 : 0; k < committed.size(); ++k) {
            const Block& pending = committed[k];
            const bool apart = block + count + 1 <= pending.start || pending.start + pending.qwords <= block;
            ASSERT_TRUE(apart) << "step " << step << ": block at " << first << " size " << count + 1
                               << " overlaps pending block " << k << " at " << pending.start - cq->cmd_kva;
        }
        ASSERT_LE(committed.size() - called, 126u);
        // Mostly the whole block reserved, sometimes less.
        const uint32_t n = random() % 4 ? count : random() % (count + 1);
        ASSERT_EQ(s.commit(block, n), KX7350_DR_OK);
        committed.push_back({block, n + 1});
    }
    EXPECT_LT(resets, 2000u);
    RecordProperty("resets", static_cast<int>(resets));
}

}  // namespace
