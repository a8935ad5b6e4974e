// Reservation, commit and the queue-room wake-up on a started board: the test places the writer
// and the board's reader with blocks of its own, holds the board inside a block with a SyncReg on
// Scratch3 or stops the queue, and lets the board run its blocks.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "../core/seed.h"
#include "queue_helpers.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;

constexpr uint32_t kRenderClass = 1;  // the class whose blocks go to queue 2 on a revision-2 board
constexpr uint32_t kArea = 0x2000;
constexpr uint32_t kPage = 512;

struct Counts {
    uint64_t* write;
    uint32_t head, tail, ring_free, producer;
    bool operator==(const Counts&) const = default;
};

// Queue 2 (0x2000 qwords) of a started board, started by a first reservation that commits nothing.
struct Space : StartedQueues {
    explicit Space(BoardUpOptions options = {}) : StartedQueues(options) {
        kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO | LOG_DETAIL) | reset_trace());
        EXPECT_EQ(device()->queue_map[kRenderClass], 2u);
        uint32_t status = 0xDEAD;
        EXPECT_EQ(reserve(0, &status), cq()->cmd_kva);
    }
    cqueue* cq() { return queue(2); }
    Counts counts() {
        lock();
        const Counts c{cq()->cmd_write, cq()->free_head, cq()->free_tail, cq()->ring_free,
                       cq()->producer};
        unlock();
        return c;
    }
    uint64_t* reserve(uint32_t count, uint32_t* status, uint32_t client = KX7350_PRIVATE_OPEN) {
        lock(client);
        uint64_t* block = kx7350_cqueue_free_space(device(), client, 2, count, status);
        unlock(client);
        return block;
    }
    int commit(uint64_t* block, uint32_t n, event_slot* slot = nullptr) {
        lock();
        const int status = kx7350_cqueue_write(device(), KX7350_PRIVATE_OPEN, 2, block, n, slot);
        unlock();
        return status;
    }
    uint32_t at(const uint64_t* address) { return static_cast<uint32_t>(address - cq()->cmd_kva); }
    // Queues a block of `qwords` (its Return included) led by `lead`, no-ops after it; answers
    // where it went.
    uint32_t put(uint32_t qwords, std::vector<uint64_t> lead = {}, bool with_event = false,
                 uint32_t* event_id = nullptr) {
        lead.resize(qwords - 1 - (with_event ? 1 : 0), 0);
        const Issued issued = issue(kRenderClass, lead, with_event);
        EXPECT_EQ(issued.status, KX7350_DR_OK);
        if (event_id) *event_id = issued.event_id;
        return issued.block ? at(issued.block) : ~0u;
    }
    // Several blocks of `qwords` each, for the writer's long walks through the area.
    void put_many(uint32_t blocks, uint32_t qwords) {
        for (uint32_t i = 0; i < blocks; ++i) put(qwords);
    }
    // A client's thread reserving and committing `words` (no event) on queue 2.
    std::jthread client_issue(uint32_t client, std::vector<uint64_t> words,
                              std::atomic<uint32_t>* status,
                              std::atomic<uint64_t*>* block = nullptr) {
        return std::jthread([this, client, words, status, block] {
            platform::Machine::KernelThread kernel(machine);
            const Issued issued = issue(kRenderClass, words, false, client);
            *status = issued.status;
            if (block) *block = issued.block;
        });
    }
    // The board mutex for a scope, let go however the scope ends (a failed assertion included).
    struct Held {
        Held(Space& s, uint32_t client = KX7350_PRIVATE_OPEN) : s(s), client(client) {
            s.lock(client);
        }
        ~Held() { s.unlock(client); }
        Space& s;
        uint32_t client;
    };
    std::string field(uint32_t client) {
        char text[8];
        std::snprintf(text, sizeof text, "%2u", client);
        return text;
    }
};

std::vector<std::string>::const_iterator find_line(const std::vector<std::string>& lines,
                                                      const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& m) { return m.find(text) != std::string::npos; });
}
size_t wakes(const std::string& log_text, uint32_t client) {
    return count_containing(log_messages(log_text), "Waking up client " + std::to_string(client) + " ");
}

TEST(Reserve, ABlockIsAtMostOnePageWithItsReturn) {
    Space s;
    const Counts before = s.counts();
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(512, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_NO_ROOM);
    EXPECT_EQ(s.reserve(0xFFFFFFFF, nullptr), nullptr);
    EXPECT_EQ(s.counts(), before);
    EXPECT_TRUE(has_message(s.log(), "request 512 is greater than a physical page", true));

    uint64_t* block = s.reserve(511, &status);
    EXPECT_EQ(status, KX7350_DR_OK);
    EXPECT_EQ(block, s.cq()->cmd_kva);
    std::fill(block, block + 511, 0);
    EXPECT_EQ(s.commit(block, 511), KX7350_DR_OK);
    EXPECT_EQ(s.counts().write, s.cq()->cmd_kva + 512);
    EXPECT_EQ(block[511], KX7350_CMD_RETURN_WORD);
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(s.reg(consumer_register(2)), 2u);
}

TEST(Reserve, ABlockThatDoesNotFitItsPageSkipsToTheNext) {
    Space s;
    ASSERT_EQ(s.put(510), 0u);
    ASSERT_EQ(s.counts().tail, kArea - 510);
    uint32_t status = 0xDEAD;
    uint64_t* block = s.reserve(3, &status);
    EXPECT_EQ(status, KX7350_DR_OK);
    EXPECT_EQ(s.at(block), 512u);
    EXPECT_EQ(s.counts().tail, kArea - 512);
    EXPECT_TRUE(has_message(s.log(), "Adding 2 qwords to 4 wanted, queue 2 round up"));
    EXPECT_TRUE(has_message(s.log(), "plus 2."));
}

TEST(Commit, ABlockEndingTheAreaWrapsTheWriterToItsStart) {
    Space s;
    cqueue* cq = s.cq();
    // The board runs the block at qword 0x100 (held there); the writer walks to the last page.
    s.put(0x100);
    ASSERT_EQ(s.put(0x100, {hold_until(1)}), 0x100u);
    ASSERT_TRUE(s.idle());
    s.put_many(14, kPage);
    ASSERT_EQ(s.at(s.counts().write), kArea - kPage);
    uint32_t status = 0xDEAD;
    uint64_t* block = s.reserve(511, &status);
    ASSERT_EQ(block, cq->cmd_kva + kArea - kPage);
    std::fill(block, block + 511, 0);
    EXPECT_EQ(s.commit(block, 511), KX7350_DR_OK);
    const Counts after = s.counts();
    EXPECT_EQ(after.write, cq->cmd_kva);
    EXPECT_EQ(after.tail, 0u);
    EXPECT_EQ(after.head, 0x100u);
    EXPECT_TRUE(has_message(s.log(), "queue 2 wrapping at the end"));

    // Room behind the writer now ends one qword before the board's block.
    block = s.reserve(0xFE, &status);
    EXPECT_EQ(block, cq->cmd_kva);
    s.release_holds(0, 1);
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(s.board().guest_errors(), 0u);
}

TEST(Reserve, TheWriterNeverReachesTheBlockTheBoardReads) {
    Space s(BoardUpOptions{.timeout_ms = 1});
    cqueue* cq = s.cq();
    // The board is held in the block at the area's start: a block ending the area would wrap the
    // writer onto it.
    ASSERT_EQ(s.put(kPage, {hold_until(1)}), 0u);
    ASSERT_TRUE(s.idle());
    s.put_many(14, kPage);
    ASSERT_EQ(s.at(s.counts().write), kArea - kPage);
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(511, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(full_resets(s.log()).size(), 1u);

    // Behind the writer, the room ends one qword before the board's block: held at 0x40 while
    // the writer wraps past the area's end.
    ASSERT_EQ(s.put(0x40), 0u);
    ASSERT_EQ(s.put(kPage - 0x40, {hold_until(1)}), 0x40u);
    ASSERT_TRUE(s.idle());
    s.put_many(15, kPage);
    ASSERT_EQ(s.counts().write, cq->cmd_kva);
    EXPECT_EQ(s.reserve(0x3E, &status), cq->cmd_kva);  // 0x3F qwords with the Return
    EXPECT_EQ(s.reserve(0x3F, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(full_resets(s.log()).size(), 2u);
}

TEST(Commit, FillsTheRingAndTheEventAndMovesTheProducer) {
    Space s;
    const uint32_t client = s.client();
    cqueue* cq = s.cq();
    // 41 events run and retired, and 127 blocks in all: the ring's next pair is its last.
    std::vector<uint32_t> ids(41);
    for (uint32_t& id : ids) s.put(2, {}, true, &id);
    s.put_many(127 - 41, 1);
    ASSERT_TRUE(s.idle());
    ASSERT_TRUE(s.all_retired(ids));

    uint32_t id = KX7350_EVENT_ID_NONE;
    {
        Space::Held held(s, client);
        EXPECT_EQ(cq->producer, 254u);
        EXPECT_EQ(cq->scratch_level, 41u);
        uint32_t status = 0xDEAD;
        uint64_t* block = kx7350_cqueue_free_space(s.device(), client, 2, 3, &status);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(cq->ring_free, 255u);
        // A slot left dirty by its last event.
        event_table* table = &s.device()->event_table[kRenderClass];
        event_slot* slot = kx7350_event_slot_take(table);
        ASSERT_NE(slot, nullptr);
        slot->timeout_count = 9;
        slot->failed = 1;
        block[0] = 0x1111;
        block[1] = 0x2222;
        EXPECT_EQ(kx7350_cqueue_write(s.device(), client, 2, block, 2, slot), KX7350_DR_OK);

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
        EXPECT_EQ(s.board().register_value(producer_register(2)), 0u);
        EXPECT_EQ(cq->scratch_level, 42u);
        EXPECT_EQ(cq->events_pending, 1u);
        EXPECT_EQ(cq->cmd_write, block + 4);
        EXPECT_EQ(slot->in_use, 1u);
        EXPECT_EQ(slot->client, client);
        EXPECT_EQ(slot->failed, 0u);
        EXPECT_EQ(slot->scratch_level, 42u);
        EXPECT_EQ(slot->ring_end, 0u);
        EXPECT_EQ(slot->incr_address, bus + 16);
        EXPECT_EQ(slot->timeout_count, 0u);
        id = kx7350_event_issue(s.device(), table, kx7350_event_tag(kRenderClass));
    }

    // The board runs the block across the ring's wrap and raises the counter to the event's level.
    ASSERT_TRUE(s.all_retired({id}));
    EXPECT_EQ(s.reg(scratch_register(2)), 42u);
    EXPECT_EQ(s.reg(consumer_register(2)), 0u);
    EXPECT_EQ(s.board().guest_errors(), 0u);
}

TEST(Commit, ABlockCrossingItsPageOrLeavingTheAreaChangesNothing) {
    Space s;
    cqueue* cq = s.cq();
    const Counts before = s.counts();
    event_slot slot{};
    EXPECT_EQ(s.commit(cq->cmd_kva + 510, 1, &slot), KX7350_DR_ERR_NO_ROOM);  // 3 qwords, 2 left
    EXPECT_EQ(s.commit(cq->cmd_kva + 510, 0xFFFFFFFF), KX7350_DR_ERR_NO_ROOM);
    EXPECT_EQ(s.commit(cq->cmd_kva - 512, 1), KX7350_DR_ERR_FAILED);
    EXPECT_EQ(s.commit(cq->cmd_kva + kArea, 1), KX7350_DR_ERR_FAILED);
    EXPECT_EQ(s.counts(), before);
    EXPECT_EQ(slot.in_use, 0u);
    EXPECT_EQ(cq->cmd_kva[510], 0u);
    EXPECT_EQ(s.board().register_value(producer_register(2)), 0u);
    EXPECT_TRUE(has_message(s.log(), "request 1 is not aligned in sub Command queue", true));
    EXPECT_TRUE(has_message(s.log(), "is outside of"));
}

// A full ring with nothing pending: the driver's own request polls the board holding it; a client
// watches the board between sleeps, the board let go. Either finds the queue hung at its bound.
class FullQueuePoll : public ::testing::TestWithParam<bool> {};

TEST_P(FullQueuePoll, PollsThenDumpsAndResets) {
    Space s(BoardUpOptions{.timeout_ms = 5});
    const uint32_t client = GetParam() ? KX7350_PRIVATE_OPEN : s.client();
    s.board().hang_queue(2);
    s.put_many(127, 1);  // the writer at qword 127, one free ring slot
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(3, &status, client), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_HW_HANG);
    // The full reset, not quiet, on behalf of the client.
    EXPECT_EQ(full_resets(s.log()), std::vector<std::string>{s.field(client)});
    s.lock();
    EXPECT_EQ(s.cq()->active, 0u);
    s.unlock();
    if (GetParam()) {
        EXPECT_TRUE(has_message(s.log(), "Command Queue Full, busy waiting ...."));
        EXPECT_TRUE(has_message(
            s.log(), "Command queue 2 still full after busy wait (need 4 have 0, 8065) real queue 1", true));
    } else {
        EXPECT_FALSE(has_message(s.log(), "busy waiting"));
        EXPECT_TRUE(has_message(s.log(), "Command queue 2 full, going to sleep wanting 4 entries"));
        EXPECT_TRUE(has_message(s.log(), "queue still full, resetting the hardware", true));
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, FullQueuePoll, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Private" : "Client"; });

TEST(Reserve, APrivateRequestThatWouldSleepFailsAtOnce) {
    Space s;
    s.board().hang_queue(2);
    uint32_t id = 0;
    s.put(2, {}, true, &id);
    s.put_many(126, 1);
    uint32_t status = 0xDEAD;
    EXPECT_EQ(s.reserve(3, &status), nullptr);
    EXPECT_EQ(status, KX7350_DR_ERR_FAILED);
    EXPECT_TRUE(full_resets(s.log()).empty());
    EXPECT_FALSE(has_message(s.log(), "busy waiting"));
    // A queue full of pending work is normal: the driver's own request hears 5, and no error line
    // is written for it.
    EXPECT_TRUE(has_message(s.log(), "per_open is NULL or private"));
    EXPECT_FALSE(has_message(s.log(), "per_open is NULL or private", true));
    s.board().release_queue(2);
    EXPECT_TRUE(s.all_retired({id}));
}

// Three clients asleep for room, the first wanting 701 qwords (400 and the Return, pushed to the
// next page), the newcomers behind it 512. The writer trails the board at qword 212; the board
// is held at each step. The test runs the wake-up under the board mutex, so that a woken client
// has not yet run when the next wake-up comes.
TEST(Wakeup, WakesInOrderUpToTheFirstClientWhoseRoomIsNotThere) {
    Space s(BoardUpOptions{.timeout_ms = 20000});
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO) | reset_trace());
    cqueue* cq = s.cq();
    const uint32_t first = s.client(), second = s.client(), third = s.client();
    s.put(kPage);
    ASSERT_EQ(s.put(0x100, {hold_until(1)}), 0x200u);
    ASSERT_TRUE(s.idle());
    s.put(0x100, {hold_until(2)});
    s.put(0x191);
    ASSERT_EQ(s.put(0x6F, {hold_until(3)}), 0x591u);
    ASSERT_EQ(s.put(kPage, {hold_until(4)}), 0x600u);
    s.put_many(11, kPage);
    uint32_t pending = 0;  // keeps the sleepers asleep until the board reaches it
    ASSERT_EQ(s.put(kPage, {}, true, &pending), kArea - kPage);
    ASSERT_EQ(s.put(212), 0u);

    std::atomic<uint32_t> status[3] = {0xDEAD, 0xDEAD, 0xDEAD};
    std::vector<std::jthread> clients;
    clients.push_back(s.client_issue(first, std::vector<uint64_t>(400, 0), &status[0]));
    ASSERT_TRUE(s.asleep(first));
    clients.push_back(s.client_issue(second, {incr_reg_word(Scratch2, 1)}, &status[1]));
    ASSERT_TRUE(s.asleep(second));
    clients.push_back(s.client_issue(third, {incr_reg_word(Scratch2, 1)}, &status[2]));
    ASSERT_TRUE(s.asleep(third));

    {
        Space::Held held(s);
        EXPECT_EQ(cq->sleeper_count, 3u);
        EXPECT_EQ(s.po(first)->wait_mode, 701u);
        EXPECT_EQ(s.po(second)->wait_mode, 512u);
        EXPECT_EQ(s.po(third)->wait_mode, 512u);
        auto step = [&](uint32_t hold) {
            s.release_holds(0, hold);
            ASSERT_TRUE(s.idle());
            kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
        };
        // Board at 0x300: 555 qwords of room, which the second client's 512 would fit; no one
        // passes the first.
        step(1);
        EXPECT_EQ(s.po(first)->queue_space_wait, 1u);
        EXPECT_EQ(s.po(second)->queue_space_wait, 1u);
        EXPECT_EQ(s.po(third)->queue_space_wait, 1u);
        EXPECT_EQ(count_containing(log_messages(s.log()), "Waking up client"), 0u);

        // Board at 0x591: 1212 qwords, the second client's room is one qword short after the
        // first's.
        step(2);
        EXPECT_EQ(s.po(first)->queue_space_wait, 0u);
        EXPECT_EQ(s.po(second)->queue_space_wait, 1u);
        EXPECT_EQ(s.po(third)->queue_space_wait, 1u);
        EXPECT_EQ(cq->sleeper_count, 3u);  // woken clients leave the list themselves
        EXPECT_EQ(wakes(s.log(), first), 1u);
        EXPECT_TRUE(has_message(
            s.log(), "Waking up client " + std::to_string(first) + " on Queue not full."));

        // Board at 0x600: 1323 qwords. The first, woken and not yet run, is passed over (counted
        // again, its 701 would leave room for one newcomer only); the newcomers fit, in order.
        step(3);
        EXPECT_EQ(s.po(second)->queue_space_wait, 0u);
        EXPECT_EQ(s.po(third)->queue_space_wait, 0u);
        EXPECT_EQ(wakes(s.log(), first), 1u);
    }
    const auto lines = log_messages(s.log());
    EXPECT_LT(find_line(lines, "Waking up client " + std::to_string(second) + " "),
              find_line(lines, "Waking up client " + std::to_string(third) + " "));

    s.release_holds(0, 4);
    for (auto& t : clients) t.join();
    for (auto& st : status) EXPECT_EQ(st.load(), KX7350_DR_OK);
    ASSERT_TRUE(s.idle());
    EXPECT_TRUE(s.all_retired({pending}));
    EXPECT_EQ(s.reg(Scratch2), 2u);
    s.lock();
    EXPECT_EQ(cq->sleeper_count, 0u);
    EXPECT_EQ(cq->sleepers, nullptr);
    s.unlock();
    EXPECT_EQ(s.board().guest_errors(), 0u);
}

TEST(Wakeup, StopsWhenTheRingIsFullAndWakesEveryoneAfterAReset) {
    Space s(BoardUpOptions{.timeout_ms = 20000});
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO) | reset_trace());
    cqueue* cq = s.cq();
    const uint32_t first = s.client(), second = s.client(), resetter = s.client();
    s.board().hang_queue(2);
    std::vector<uint32_t> ids(127);
    for (uint32_t& id : ids) s.put(2, {}, true, &id);  // one free ring slot, room in the area

    std::atomic<uint32_t> status[2] = {0xDEAD, 0xDEAD};
    std::vector<std::jthread> clients;
    clients.push_back(s.client_issue(first, {incr_reg_word(Scratch2, 1)}, &status[0]));
    ASSERT_TRUE(s.asleep(first));
    clients.push_back(s.client_issue(second, {incr_reg_word(Scratch2, 1)}, &status[1]));
    ASSERT_TRUE(s.asleep(second));
    s.lock();
    kx7350_queue_not_full_wakeup(s.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_EQ(s.po(first)->queue_space_wait, 1u);
    EXPECT_EQ(s.po(second)->queue_space_wait, 1u);
    s.unlock();
    EXPECT_EQ(count_containing(log_messages(s.log()), "Waking up client"), 0u);

    // A client's reset of the render queue fails its events and wakes every sleeper, which
    // reserves afresh on the restarted queue.
    Client client(s, 0, resetter);
    Kx7350_dr_hw_reset request{0xEEEE, 0, 0, 0, 1, 0};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &request), 0);
    EXPECT_EQ(request.status, 0u);
    for (auto& t : clients) t.join();
    for (auto& st : status) EXPECT_EQ(st.load(), KX7350_DR_OK);
    EXPECT_EQ(wakes(s.log(), first), 1u);
    EXPECT_EQ(wakes(s.log(), second), 1u);
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(s.reg(Scratch2), 2u);
    EXPECT_TRUE(s.slot(ids[0]).failed);
    EXPECT_TRUE(full_resets(s.log()).empty());
}

TEST(Reserve, ANewcomerWaitsBehindSleepersEvenWithRoomAndIsWokenInTurn) {
    Space s(BoardUpOptions{.timeout_ms = 20000});
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO) | reset_trace());
    cqueue* cq = s.cq();
    const uint32_t earlier = s.client(), newcomer = s.client();
    // A stopped queue with a full ring: ten plain blocks, then one that holds the board, then
    // events that wake the sleepers once the board runs them.
    s.board().hang_queue(2);
    s.put_many(10, 1);
    s.put(2, {hold_until(1)});
    std::vector<uint32_t> ids(116);
    for (uint32_t& id : ids) s.put(2, {}, true, &id);
    const uint64_t* writer = s.counts().write;

    std::atomic<uint32_t> status[2] = {0xDEAD, 0xDEAD};
    std::atomic<uint64_t*> block[2] = {nullptr, nullptr};
    std::vector<std::jthread> clients;
    clients.push_back(s.client_issue(earlier, {incr_reg_word(Scratch2, 1)}, &status[0], &block[0]));
    ASSERT_TRUE(s.asleep(earlier));
    // The board runs the plain blocks: room in the ring, and the area has always had room.
    s.board().release_queue(2);
    ASSERT_TRUE(s.idle());
    EXPECT_EQ(s.reg(consumer_register(2)), 22u);
    clients.push_back(s.client_issue(newcomer, {incr_reg_word(Scratch2, 1)}, &status[1], &block[1]));
    // The newcomer sleeps, on the list behind the earlier client.
    ASSERT_TRUE(s.asleep(newcomer));
    s.lock();
    EXPECT_EQ(s.po(newcomer)->wait_mode, 512u);
    EXPECT_EQ(cq->sleepers, s.po(earlier));
    EXPECT_EQ(s.po(earlier)->list_next, s.po(newcomer));
    EXPECT_EQ(cq->sleeper_count, 2u);
    s.unlock();

    // The events retire; the interrupt path wakes both, in turn.
    s.release_holds(0, 1);
    for (auto& t : clients) t.join();
    for (auto& st : status) EXPECT_EQ(st.load(), KX7350_DR_OK);
    // Both blocks went where the writer stood, one after the other.
    const uint64_t* blocks[2] = {block[0].load(), block[1].load()};
    EXPECT_EQ(*std::min_element(blocks, blocks + 2), writer);
    EXPECT_EQ(*std::max_element(blocks, blocks + 2), writer + 2);
    ASSERT_TRUE(s.idle());
    EXPECT_TRUE(s.all_retired(ids));
    EXPECT_EQ(s.reg(Scratch2), 2u);
    s.lock();
    EXPECT_EQ(s.po(newcomer)->list_next, s.po(newcomer));  // off the list again
    EXPECT_EQ(s.po(earlier)->list_next, s.po(earlier));
    EXPECT_EQ(cq->sleepers, nullptr);
    EXPECT_EQ(cq->sleeper_count, 0u);
    s.unlock();
    const auto lines = log_messages(s.log());
    EXPECT_NE(find_line(lines, "Command queue 2 full, going to sleep wanting 512 entries"),
              lines.end());
    EXPECT_LT(find_line(lines, "Waking up client " + std::to_string(earlier) + " "),
              find_line(lines, "Waking up client " + std::to_string(newcomer) + " "));
}

// The board at a random pace: whatever the sizes and however far the board is behind, a
// reservation never hands out a qword of a block the board has not finished, nor more than 127
// pending blocks. The board stops and goes on meanwhile, so the writer keeps catching up with it.
TEST(Reserve, RandomTrafficNeverOverwritesAPendingBlock) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Space s(BoardUpOptions{.timeout_ms = 1000});
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_INFO) | reset_trace());
    cqueue* cq = s.cq();

    struct StopAndGo {
        StopAndGo(platform::BoardModel& board, uint32_t seed)
            : thread([this, &board, seed] {
                  std::mt19937 pace(seed);
                  while (running) {
                      board.hang_queue(2);
                      std::this_thread::sleep_for(std::chrono::microseconds(pace() % 4000));
                      board.release_queue(2);
                      std::this_thread::sleep_for(std::chrono::microseconds(pace() % 2000));
                  }
              }) {}
        ~StopAndGo() {
            running = false;
            thread.join();
        }
        std::atomic<bool> running{true};
        std::thread thread;
    };
    auto stop_and_go = std::make_unique<StopAndGo>(s.board(), static_cast<uint32_t>(random()));

    struct Block {
        const uint64_t* start;
        uint32_t qwords;
    };
    std::vector<Block> committed;  // since the last start of the queue
    uint32_t called = 0;           // blocks the board has called; it finished all before the last
    uint32_t consumer = 0;
    uint32_t resets = 0;
    for (int step = 0; step < 20000; ++step) {
        // Small and large blocks, and blocks that fill exactly the room the board leaves.
        uint32_t count = random() % 64;
        if (random() % 4 == 0) count = random() % 512;
        if (random() % 3 == 0) {
            s.lock();
            kx7350_cqueue_update(s.device(), KX7350_PRIVATE_OPEN, cq);
            const uint32_t room = random() % 2 ? cq->free_head : cq->free_tail;
            s.unlock();
            if (room >= 1 && room <= 512) count = room - 1;
        }
        uint32_t status = 0xDEAD;
        uint64_t* block = s.reserve(count, &status);
        if (!block) {
            // A stop longer than the wait bound: the reset dropped everything and the queue
            // restarts empty.
            ASSERT_EQ(status, KX7350_DR_ERR_HW_HANG);
            committed.clear();
            called = consumer = 0;
            ++resets;
            continue;
        }
        // Blocks the board has called by now: at least those it had when the reservation looked.
        const uint32_t now = s.reg(consumer_register(2)) & cq->ring_mask;
        called += ((now - consumer) & cq->ring_mask) / 2;
        consumer = now;
        const uint64_t first = static_cast<uint64_t>(block - cq->cmd_kva);
        ASSERT_LE(first + count + 1, kArea);
        ASSERT_LE(first % kPage + count + 1, kPage) << "block crosses its page";
        for (uint32_t k = called ? called - 1 : 0; k < committed.size(); ++k) {
            const Block& pending = committed[k];
            const bool apart =
                block + count + 1 <= pending.start || pending.start + pending.qwords <= block;
            ASSERT_TRUE(apart) << "step " << step << ": block at " << first << " size " << count + 1
                               << " overlaps pending block " << k << " at "
                               << pending.start - cq->cmd_kva;
        }
        ASSERT_LE(committed.size() - called, 126u);
        // Mostly the whole block reserved, sometimes less.
        const uint32_t n = random() % 4 ? count : random() % (count + 1);
        std::fill(block, block + n, 0);
        ASSERT_EQ(s.commit(block, n), KX7350_DR_OK);
        committed.push_back({block, n + 1});
    }
    stop_and_go.reset();
    ASSERT_TRUE(s.idle());
    EXPECT_TRUE(
        has_message(s.log(), "Command Queue Full, busy waiting ...."));  // the writer caught up
    EXPECT_EQ(s.board().guest_errors(), 0u);
    EXPECT_LT(resets, 2000u);
    RecordProperty("resets", static_cast<int>(resets));
}

}  // namespace
