// Board-to-board copies whose halves are queued on two boards while one board is reset or taken
// away: a reset between two segments, a full reset of either board after the entry, and a Plug and
// Play removal of the destination while the copy sleeps. Nothing of a thrown-away copy may run
// later, succeed, or land in another client's buffer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "b2b_fixture.h"
#include "platform/kernel/mutex_gate.h"
#include "tests/support/waits.h"
#include "tests/support/child_process.h"

namespace b2b_test {
namespace {

using shell_test::count_of;

// No queue gives up by itself within a test: whatever ends a copy here is the reset under test.
constexpr uint32_t kQueueTimeoutMs = 60000;
// Generous, and well below kQueueTimeoutMs: a copy or reset still waiting by then waits for a
// queue time-out, which is the fault.
constexpr auto kDeadline = std::chrono::seconds(20);

class B2bResetTest : public B2bTest {
protected:
    // Ends a test's child process with `code`, saying why.
    [[noreturn]] static void fail(int code, const char* why) { kx7350_test::end_child(code, why); }
    void start_boards() {
        start(64, 256, false, kQueueTimeoutMs);
        set_mask(0x1111111111111111ull | 0xFull << 20 | kQueueSleepLines);
    }
    // Waits up to kDeadline for `done`; past it the test fails and the hung queue is let go, so
    // that whatever still waits finishes and the test ends instead of hanging.
    bool await(const std::atomic<bool>& done, unsigned hung_board, const char* what) {
        if (kx7350_test::eventually([&] { return done.load(); }, kDeadline)) return true;
        ADD_FAILURE() << what << " still waits for a queue time-out";
        machine->board(hung_board).release_queue(kUnloadQueue);
        return false;
    }
    Kx7350_dr_sync sync_within(unsigned on, uint32_t event_id, const Client* c) {
        return kx7350_test::sync(open_of(on, c), {event_id}, 20000);
    }
    // The buffer holds nothing but its own fill.
    uint64_t changed_bytes(const Buffer& buffer, uint8_t seed) {
        return differences(buffer, {0, 0, 0}, buffer, {0, 0, 0}, {0, 0, 0}, seed);
    }
    // A copy of `size` from a fresh fill of `src` into `dst` lands whole and ends with both events.
    void expect_copy_lands(const Buffer& src, const Buffer& dst, Xyz size, const Client* c) {
        fill(dst, 5);
        const Kx7350_dr_buffer_board2board r = send(src.board, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, size), c);
        ASSERT_EQ(r.status, 0u);
        for (const auto& [board, id] : {std::pair{src.board, r.event_id}, std::pair{dst.board, r.dest_event_id}}) {
            const Kx7350_dr_sync ended = sync(board, id, c);
            EXPECT_EQ(ended.events[0].occurred, 1u) << board;
            EXPECT_EQ(ended.status, 0u) << board;
        }
        EXPECT_TRUE(machine->board(src.board).wait_idle(std::chrono::seconds(10)));
        EXPECT_TRUE(machine->board(dst.board).wait_idle(std::chrono::seconds(10)));
        EXPECT_EQ(differences(src, {0, 0, 0}, dst, {0, 0, 0}, size, 5), 0u);
        expect_flags_clear();
    }
};

// ---- A reset while the copy sleeps between two segments ----

enum class Reset { error_interrupt, client_unload_reset, client_dest_load_reset };

struct SegmentCase {
    const char* name;
    unsigned from, to;
    Reset reset;  // of the source board, or of the destination's load class
};

class SegmentResetTest : public B2bResetTest, public testing::WithParamInterface<SegmentCase> {};

// The source's unload queue stands still, nearly full, and a five-segment copy sleeps there for
// room after queuing its first segment. The source's queue is reset: by an error interrupt (a
// full reset of the source, which takes the destination's half with it), or by another client's
// reset of the unload class, which must not wait for the sleeping copy; or another client resets
// the destination's load class, and the source's queue then runs again. The copy wakes to find
// its halves gone: it queues nothing more, answers 4, and its destination event fails.
TEST_P(SegmentResetTest, TheCopyQueuesNothingMoreAndAnswersFour) {
    const SegmentCase& c = GetParam();
    start_boards();
    const Client a = new_client();
    const Client filler = new_client();
    const Client other = new_client();
    const Xyz cube{300, 300, 300};
    const Buffer src = allocate(c.from, cube, 1, kShareAll, 2, &a);
    const Buffer dst = allocate(c.to, cube, 1, kShareAll, 2, &a);
    fill(src, 1);
    fill(dst, 3);
    machine->board(c.from).hang_queue(kUnloadQueue);
    unloads(c.from, filler, 13, 128);

    Kx7350_dr_buffer_board2board r{};
    std::atomic<bool> copied{false};
    std::thread copying([&] {
        r = send(c.from, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, cube), &a);
        copied = true;
    });
    ASSERT_TRUE(log_reaches("Command queue 2 full, going to sleep", 1));
    EXPECT_EQ(count_of(log(), "Dest min ("), 2u) << "asleep for the room of the second segment's unload";

    std::thread resetting;
    std::atomic<bool> reset_done{false};
    if (c.reset == Reset::error_interrupt) {
        machine->board(c.from).raise_interrupt(KX7350_INT_PCI_ERROR);
    } else {
        const bool dest = c.reset == Reset::client_dest_load_reset;
        resetting = std::thread([&] {
            Kx7350_dr_hw_reset reset{};
            (dest ? reset.load : reset.unload) = 1;
            EXPECT_EQ(request(other.handles[dest ? c.to : c.from], KX7350_DR_IOCTL_HW_RESET, &reset, other.process),
                      STATUS_SUCCESS);
            EXPECT_EQ(reset.status, 0u);
            reset_done = true;
        });
        await(reset_done, c.from, "the reset request");
        resetting.join();
        if (dest) machine->board(c.from).release_queue(kUnloadQueue);
    }
    await(copied, c.from, "the copy");
    copying.join();

    EXPECT_EQ(r.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(r.event_id, kNone);
    ASSERT_NE(r.dest_event_id, kNone);
    EXPECT_EQ(count_of(log(), "Dest min ("), 2u) << "nothing queued after the reset";
    const Kx7350_dr_sync load = sync_within(c.to, r.dest_event_id, &a);
    EXPECT_EQ(load.wait_status, uint32_t(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
    EXPECT_EQ(load.events[0].occurred, 1u);
    EXPECT_EQ(load.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    machine->board(c.from).release_queue(kUnloadQueue);
    EXPECT_TRUE(machine->board(c.from).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(c.to).wait_idle(std::chrono::seconds(10)));
    expect_flags_clear();
    EXPECT_EQ(count_of_field(dst, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_TRUE(kx7350_test::eventually([&] { return count_of_field(src, KX7350_HWMEM_UNLOAD_COUNT) == 0; }));

    expect_copy_lands(src, dst, cube, &a);
}

INSTANTIATE_TEST_SUITE_P(
    Board2Board, SegmentResetTest,
    testing::Values(SegmentCase{"ErrorInterruptOnTheLowerSource", 0, 1, Reset::error_interrupt},
                    SegmentCase{"ErrorInterruptOnTheHigherSource", 1, 0, Reset::error_interrupt},
                    SegmentCase{"ClientResetsTheSourceUnloadClass", 0, 1, Reset::client_unload_reset},
                    SegmentCase{"ClientResetsTheDestinationLoadClass", 0, 1, Reset::client_dest_load_reset}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A full reset of one board of the pair while a copy's halves are queued ----

struct FullResetCase {
    const char* name;
    unsigned from, to;
    unsigned reset_board;
};

class FullResetTest : public B2bResetTest, public testing::WithParamInterface<FullResetCase> {};

// A one-segment copy is queued while the source's unload queue stands still: the destination's
// half has sent go and waits for done. An error interrupt resets one of the two boards. The other
// board's half goes with it: both events fail at once, the source's half never runs (it writes no
// byte into the destination's memory, where another client's buffer now lies, and sends no done
// flag that would end the next copy early), and the next copy lands whole.
TEST_P(FullResetTest, TheOtherBoardsHalfNeverRuns) {
    const FullResetCase& c = GetParam();
    start_boards();
    const Client a = new_client();
    const Client b = new_client();
    // 4 MB: placed from the bottom of board memory.
    const Xyz shape{256, 256, 64};
    const Buffer src = allocate(c.from, shape, 1, kShareAll, 2, &a);
    Buffer dst = allocate(c.to, shape, 1, kShareAll, 2, &a);
    fill(src, 1);
    fill(dst, 3);
    machine->board(c.from).hang_queue(kUnloadQueue);
    const Kx7350_dr_buffer_board2board r = send(c.from, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, shape), &a);
    ASSERT_EQ(r.status, 0u);
    ASSERT_TRUE(kx7350_test::eventually([&] { return machine->board(c.from).register_value(Scratch2) != 0; }))
        << "the destination's half sends go";

    machine->board(c.reset_board).raise_interrupt(KX7350_INT_PCI_ERROR);
    const Kx7350_dr_sync load = sync_within(c.to, r.dest_event_id, &a);
    EXPECT_EQ(load.wait_status, uint32_t(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED)) << "not left to its time-out";
    EXPECT_EQ(load.events[0].occurred, 1u);
    EXPECT_EQ(load.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    // The source's half is thrown away too (looked at without sleeping: a sync that timed out
    // would reset the source itself).
    Kx7350_dr_sync unload{};
    EXPECT_TRUE(kx7350_test::eventually([&] {
        unload = kx7350_test::sync_record({r.event_id}, KX7350_DR_SYNC_MODE_ALL, 0);
        EXPECT_EQ(request(a.handles[c.from], KX7350_DR_IOCTL_SYNC, &unload, a.process), STATUS_SUCCESS);
        return unload.events[0].occurred == 1;
    })) << "the source's half stays queued";
    EXPECT_EQ(unload.status, uint32_t(KX7350_DR_ERR_HW_HANG));

    // The rest of the destination's memory is taken, the destination buffer given up, and another
    // client's buffer of its size takes its place.
    std::vector<uint32_t> rest;
    for (Kx7350_dr_buffer_attach more{}; rest.size() < 128; rest.push_back(more.buffer_id)) {
        more = kx7350_test::buffer_alloc_record(kx7350_test::array_descriptor(shape), kShareAll);
        ASSERT_EQ(request(b.handles[c.to], KX7350_DR_IOCTL_BUFFER_ALLOC, &more, b.process), STATUS_SUCCESS);
        if (more.status != 0) break;
    }
    ASSERT_EQ(kx7350_test::detach(open_of(c.to, &a), dst.id).status, 0);
    const Buffer others = allocate(c.to, shape, 1, kShareAll, 2, &b);
    fill(others, 9);

    machine->board(c.from).release_queue(kUnloadQueue);
    EXPECT_TRUE(machine->board(c.from).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(c.to).wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(changed_bytes(others, 9), 0u) << "another client's buffer got bytes of the thrown-away copy";
    expect_flags_clear();

    for (const uint32_t id : rest) kx7350_test::detach(open_of(c.to, &b), id);
    dst = allocate(c.to, shape, 1, kShareAll, 2, &a);
    expect_copy_lands(src, dst, shape, &a);
}

INSTANTIATE_TEST_SUITE_P(
    Board2Board, FullResetTest,
    testing::Values(FullResetCase{"HigherDestinationReset", 0, 1, 1}, FullResetCase{"LowerDestinationReset", 1, 0, 0},
                    FullResetCase{"LowerSourceReset", 0, 1, 0}, FullResetCase{"HigherSourceReset", 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A copy in each direction, and a reset that throws away only one of them ----

// A copy from board 0 into board 1 and one from board 1 into board 0 are both queued, each held
// at its source's unload queue after its destination's half has sent go. Another client resets
// board 0's load class: the copy into board 0 is thrown away on both boards (its events fail),
// the copy into board 1 keeps its halves and its flags, runs once its source queue goes on, and
// lands whole.
TEST_F(B2bResetTest, ALoadClassResetThrowsAwayOnlyTheCopyIntoItsBoard) {
    start_boards();
    const Client a = new_client();
    const Client other = new_client();
    const Xyz shape{64, 64, 4};
    const Buffer out_src = allocate(0, shape, 1, kShareAll, 2, &a);
    const Buffer out_dst = allocate(1, shape, 1, kShareAll, 2, &a);
    const Buffer in_src = allocate(1, shape, 1, kShareAll, 2, &a);
    const Buffer in_dst = allocate(0, shape, 1, kShareAll, 2, &a);
    fill(out_src, 1);
    fill(out_dst, 3);
    fill(in_src, 5);
    fill(in_dst, 7);
    machine->board(0).hang_queue(kUnloadQueue);
    machine->board(1).hang_queue(kUnloadQueue);
    const Kx7350_dr_buffer_board2board out = send(0, copy_record(out_src, {0, 0, 0}, out_dst, {0, 0, 0}, shape), &a);
    const Kx7350_dr_buffer_board2board in = send(1, copy_record(in_src, {0, 0, 0}, in_dst, {0, 0, 0}, shape), &a);
    ASSERT_EQ(out.status, 0u);
    ASSERT_EQ(in.status, 0u);
    for (unsigned b = 0; b < 2; ++b)
        ASSERT_TRUE(kx7350_test::eventually([&] { return machine->board(b).register_value(Scratch2) != 0; }))
            << "board " << b << "'s go flag";

    Kx7350_dr_hw_reset reset{};
    reset.load = 1;
    ASSERT_EQ(request(other.handles[0], KX7350_DR_IOCTL_HW_RESET, &reset, other.process), STATUS_SUCCESS);
    EXPECT_EQ(reset.status, 0u);
    EXPECT_NE(machine->board(0).register_value(Scratch2), 0u) << "the go flag of the copy into board 1";

    machine->board(0).release_queue(kUnloadQueue);
    machine->board(1).release_queue(kUnloadQueue);
    for (const auto& [board, id] : {std::pair{0u, out.event_id}, std::pair{1u, out.dest_event_id}}) {
        const Kx7350_dr_sync ended = sync_within(board, id, &a);
        EXPECT_EQ(ended.events[0].occurred, 1u) << board;
        EXPECT_EQ(ended.status, 0u) << board;
    }
    for (const auto& [board, id] : {std::pair{1u, in.event_id}, std::pair{0u, in.dest_event_id}}) {
        const Kx7350_dr_sync ended = sync_within(board, id, &a);
        EXPECT_EQ(ended.events[0].occurred, 1u) << board;
        EXPECT_EQ(ended.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << board;
    }
    EXPECT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(machine->board(1).wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(differences(out_src, {0, 0, 0}, out_dst, {0, 0, 0}, shape, 3), 0u);
    expect_flags_clear();
    EXPECT_EQ(count_of_field(out_dst, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_EQ(count_of_field(in_dst, KX7350_HWMEM_LOAD_COUNT), 0u);
}

// ---- Plug and Play takes the destination away while a copy into it sleeps ----

// Runs in a child process: a use of the removed board's records would end it with a sanitizer
// report or a crash. Exits 0 when the removal waited for the copy, which ended with 4.
class DestinationRemovalTest : public B2bResetTest {
protected:
    [[noreturn]] void remove_under_a_sleeping_copy() {
        start_boards();
        const Client a = new_client();
        const Client filler = new_client();
        const Xyz cube{300, 300, 300};
        const Buffer src = allocate(0, cube, 1, kShareAll, 2, &a);
        const Buffer dst = allocate(1, cube, 1, kShareAll, 2, &a);
        machine->board(0).hang_queue(kUnloadQueue);
        unloads(0, filler, 13, 128);

        Kx7350_dr_buffer_board2board r{};
        std::thread copying([&] { r = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, cube), &a); });
        if (!log_reaches("Command queue 2 full, going to sleep", 1)) fail(2, "the copy never slept");
        // Then every handle of the destination board is closed: the copy's request came on the
        // source board, and nothing of it keeps Plug and Play from the destination.
        for (const Client* c : {&a, &filler}) c->process->close(c->handles[1]);
        client->close(handles[1]);
        std::atomic<bool> removed{false};
        bool copy_ended_first = false;
        NTSTATUS removal = STATUS_UNSUCCESSFUL;
        std::thread plug_and_play([&] {
            removal = machine->remove_board(1);
            // The copy traces that it gives up before it lets the destination go; its client's
            // call may return a moment after the removal, so that is no sign of the order.
            copy_ended_first = log().find("Board-to-board copy reset before it was queued whole") != std::string::npos;
            removed = true;
        });
        if (!kx7350_test::eventually([&] { return removed.load(); }, kDeadline)) fail(3, "the removal never ended");
        plug_and_play.join();
        if (!copy_ended_first) fail(4, "the removal ended while the copy into the board still slept");
        copying.join();
        if (removal != STATUS_SUCCESS) fail(5, "the removal failed");
        if (r.status != KX7350_DR_ERR_HW_HANG || r.event_id != kNone) fail(6, "the copy did not answer 4");
        // The source works on.
        machine->board(0).release_queue(kUnloadQueue);
        if (!machine->board(0).wait_idle(std::chrono::seconds(10))) fail(7, "the source's queues did not run again");
        unloads(0, a, 1, 64);
        if (testing::Test::HasFailure()) fail(8, "the source refused an unload");
        if (kx7350_test::report_breakpoint_hits()) fail(10, "the driver asked the kernel debugger to stop");
        std::fflush(stderr);
        std::_Exit(0);
    }
};

TEST_F(DestinationRemovalTest, WaitsForTheCopyThatSleepsAndTheCopyAnswersFour) {
    kx7350_test::in_child_process([&] { remove_under_a_sleeping_copy(); });
}

// ---- Plug and Play takes the peer away while a reset request of the other board starts ----

// Runs in a child process, for the same reason. The reset request found the peer in service and
// is held at the first board mutex it takes; the peer, which no handle keeps, is removed
// meanwhile. Exits 0 when the removal waited for the request, which then reset its own board.
// The verdict rests on what the removal did while the gate kept the request, which still held the
// peer then: it went to sleep for the holds on the peer to be let go, and it had not ended when
// the gate opened. Which test thread returns first afterwards says nothing: the removal may end
// as soon as the request lets the peer go inside the driver, before the request returns.
class PeerRemovalTest : public B2bResetTest {
protected:
    [[noreturn]] void remove_under_a_reset_request() {
        start_boards();
        for (const Handle& h : handles) client->close(h);
        const Client a = new_client();
        a.process->close(a.handles[1]);
        per_device* const own = board(0);
        per_device* const peer = board(1);
        std::atomic<bool> reset_done{false};
        std::atomic<bool> removed{false};
        bool removal_ended_first = false;
        bool removal_waited = false;
        Kx7350_dr_hw_reset reset{};
        reset.load = 1;
        NTSTATUS removal = STATUS_UNSUCCESSFUL;
        std::thread resetting;
        std::thread plug_and_play;
        {
            platform::FastMutexGate gate(&own->per_device_mutex.lock);
            resetting = std::thread([&] {
                EXPECT_EQ(request(a.handles[0], KX7350_DR_IOCTL_HW_RESET, &reset, a.process), STATUS_SUCCESS);
                reset_done = true;
            });
            if (!gate.wait_arrival(kDeadline)) fail(2, "the reset request never took its board's mutex");
            plug_and_play = std::thread([&] {
                removal = machine->remove_board(1);
                removed = true;
            });
            // A removal that waits for the request sleeps on the peer's event for the end of its
            // holds, and is let go on by the request once the gate opens; one that does not wait
            // ends meanwhile. The peer's record is only compared with, never read.
            removal_waited = kx7350_test::eventually(
                [&] { return removed.load() || platform::threads_waiting_on(&peer->holds_gone.Header) > 0; },
                kDeadline);
            removal_ended_first = removed.load();
            gate.open();
        }
        if (!kx7350_test::eventually([&] { return removed.load() && reset_done.load(); }, kDeadline))
            fail(3, "the removal or the reset request never ended");
        plug_and_play.join();
        resetting.join();
        if (removal_ended_first) fail(4, "the removal ended while the reset request still held the peer");
        if (!removal_waited) fail(8, "the removal never came to wait for the reset request's hold on the peer");
        if (removal != STATUS_SUCCESS) fail(5, "the removal failed");
        if (reset.status != 0) fail(6, "the reset request failed");
        unloads(0, a, 1, 64);
        if (testing::Test::HasFailure()) fail(7, "the board refused an unload after its reset");
        if (kx7350_test::report_breakpoint_hits()) fail(10, "the driver asked the kernel debugger to stop");
        std::fflush(stderr);
        std::_Exit(0);
    }
};

TEST_F(PeerRemovalTest, ResetRequestKeepsThePeerUntilItIsDone) {
    kx7350_test::in_child_process([&] { remove_under_a_reset_request(); });
}

}  // namespace
}  // namespace b2b_test
