// Board-to-board copies whose halves are queued on two boards while one board is reset or taken
// away: a reset between two segments, a full reset of either board after the entry, and a Plug and
// Play removal of the destination while the copy sleeps. Nothing of a thrown-away copy may run
// later, succeed, or land in another client's buffer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "b2b_fixture.h"
#include "dma/dma_peer_reset.h"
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
    void start_boards(const kx7350_test::RegistryValues& extra = {}) {
        start(64, 256, false, kQueueTimeoutMs, extra);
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

// ---- A pulse of the bridge's secondary bus, which resets both halves ----

enum class Trigger { error_interrupt, asic_reset, client_full_reset };

struct PulseCase {
    const char* name;
    Trigger trigger;
    unsigned board;              // the board reset; the other half is its peer
    uint32_t debug_render_dump;  // bit 31: the driver's own full reset pulses the bus first
    bool pulses;                 // the reset pulses the bridge's secondary bus
    std::size_t bus_reset_lines;
};
void PrintTo(const PulseCase& c, std::ostream* os) { *os << c.name; }

class BusPulse : public B2bResetTest {
protected:
    static constexpr Xyz kShape{64, 64, 4};
    // The render copies the 16 x 16 corner of the first plane.
    static constexpr int32_t kCorner = 16;
    // The line of a board's reset that clears its memory: one per full reset.
    static constexpr const char* kHardReset = "hw_memory_state    = HARD";
    // The sync's line when a reset or pulse reached its home board while it slept.
    static constexpr const char* kResetMeanwhile = "was reset meanwhile. Retrying wait.";

    // The work board b owes, read as the driver reads it.
    uint32_t owed_to(unsigned b) { return __atomic_load_n(&board(b)->peer_reset_owed, __ATOMIC_ACQUIRE); }
    // Lines of `text` written for board `b` that hold `needle`.
    static std::size_t board_lines(const std::string& text, unsigned b, const char* needle) {
        constexpr std::size_t kBoardColumn = 22;  // behind the stamp and a blank: " 0", " 1" or "--"
        std::size_t count = 0;
        for (const std::string& line : kx7350_test::log_lines(text))
            count += line.size() > kBoardColumn && line[kBoardColumn] == char('0' + b) &&
                     line.find(needle) != std::string::npos;
        return count;
    }

    static uint64_t load_reg(uint32_t reg, uint64_t mask) {
        return uint64_t{0x4} << 60 | mask << 12 | reg;
    }

    std::vector<uint8_t> known_bytes(const Buffer& buffer, uint8_t seed) {
        std::vector<uint8_t> bytes(buffer.bytes());
        pattern(0, bytes.size(), seed, bytes.data());
        return bytes;
    }
    // A load or unload of the whole buffer from or to the client's memory at `host`, not waited
    // for.
    Kx7350_dr_buffer_load transfer(const Client& c, uint32_t code, const Buffer& buffer,
                                   uint32_t host) {
        const Xyz extents{buffer.padded.width, buffer.padded.height, buffer.padded.depth};
        Kx7350_dr_buffer_load r =
            kx7350_test::transfer_record(buffer.id, {0, 0, 0}, extents, host, extents, {0, 0, 0});
        EXPECT_EQ(request(c.handles[buffer.board], code, &r, c.process), STATUS_SUCCESS);
        return r;
    }
    // The status of a request that queued an event, once the event has ended (that of the sync).
    uint32_t waited(const Client& c, unsigned board, uint32_t status, uint32_t event_id) {
        if (status != 0) return status;
        const Kx7350_dr_sync ended = kx7350_test::sync(open_of(board, &c), {event_id}, 10000);
        EXPECT_EQ(ended.events[0].occurred, 1u);
        return ended.status;
    }
    uint32_t load(const Client& c, const Buffer& buffer, const std::vector<uint8_t>& bytes) {
        const uint32_t host = c.process->alloc(static_cast<uint32_t>(bytes.size()));
        EXPECT_TRUE(c.process->write(host, bytes.data(), static_cast<uint32_t>(bytes.size())));
        const Kx7350_dr_buffer_load r = transfer(c, KX7350_DR_IOCTL_BUFFER_LOAD, buffer, host);
        const uint32_t status = waited(c, buffer.board, r.status, r.event_id);
        c.process->free(host);
        return status;
    }
    // The buffer's bytes as an unload brings them back; empty when the unload failed.
    std::vector<uint8_t> unload(const Client& c, const Buffer& buffer) {
        std::vector<uint8_t> bytes(buffer.bytes());
        const uint32_t host = c.process->alloc(static_cast<uint32_t>(bytes.size()));
        const Kx7350_dr_buffer_load r = transfer(c, KX7350_DR_IOCTL_BUFFER_UNLOAD, buffer, host);
        const uint32_t status = waited(c, buffer.board, r.status, r.event_id);
        EXPECT_EQ(status, 0u) << "unload on board " << buffer.board;
        if (status != 0 ||
            !c.process->read(host, bytes.data(), static_cast<uint32_t>(bytes.size())))
            bytes.clear();
        c.process->free(host);
        return bytes;
    }
    // A render on the volume's board that copies the volume's corner into the image.
    uint32_t render(const Client& c, const Buffer& volume, const Buffer& image) {
        Kx7350_dr_all_buffers_data set = kx7350_test::empty_buffer_set();
        kx7350_test::set_buffer(set, 0, volume.id, kCorner, kCorner);
        kx7350_test::set_buffer(set, 1, image.id, kCorner, kCorner);
        const uint64_t list[] = {load_reg(0x6B0, 3), 0, 0x000F000F, load_reg(0x9B0, 1), 0x1F550000};
        const uint32_t set_at = c.process->alloc(sizeof set);
        const uint32_t list_at = c.process->alloc(sizeof list);
        EXPECT_TRUE(c.process->write(set_at, &set, sizeof set));
        EXPECT_TRUE(c.process->write(list_at, list, sizeof list));
        Kx7350_dr_render r = kx7350_test::render_record(set_at);
        r.render_buffer = list_at;
        r.render_count = static_cast<uint32_t>(std::size(list));
        r.written[0] = 1;
        EXPECT_EQ(request(c.handles[volume.board], KX7350_DR_IOCTL_RENDER, &r, c.process),
                  STATUS_SUCCESS);
        const uint32_t status = waited(c, volume.board, r.status, r.render_id);
        c.process->free(list_at);
        c.process->free(set_at);
        return status;
    }
    // Renders the volume into the image and reads the image back: its corner holds the volume's.
    void expect_render_lands(const Client& c, const Buffer& volume, const Buffer& image,
                             const std::vector<uint8_t>& volume_bytes) {
        ASSERT_EQ(render(c, volume, image), 0u) << "render on board " << volume.board;
        const std::vector<uint8_t> seen = unload(c, image);
        ASSERT_EQ(seen.size(), volume_bytes.size());
        const std::size_t row = static_cast<std::size_t>(image.padded.width);
        uint64_t wrong = 0;
        for (std::size_t y = 0; y < kCorner; ++y)
            for (std::size_t x = 0; x < kCorner; ++x)
                wrong += seen[y * row + x] != volume_bytes[y * row + x];
        EXPECT_EQ(wrong, 0u) << "render on board " << volume.board;
    }
    // A copy of the whole source into the destination on the other board: both events end
    // without failure and the destination reads back the source's bytes.
    void expect_copy_arrives(const Client& c, const Buffer& src, const Buffer& dst,
                             const std::vector<uint8_t>& src_bytes) {
        const Xyz extents{src.padded.width, src.padded.height, src.padded.depth};
        const Kx7350_dr_buffer_board2board r =
            send(src.board, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, extents), &c);
        ASSERT_EQ(r.status, 0u) << "copy from board " << src.board;
        EXPECT_EQ(waited(c, src.board, r.status, r.event_id), 0u)
            << "copy from board " << src.board;
        EXPECT_EQ(waited(c, dst.board, r.status, r.dest_event_id), 0u)
            << "copy into board " << dst.board;
        EXPECT_TRUE(unload(c, dst) == src_bytes) << "copy from board " << src.board;
    }
    // Each half loads a buffer of its own and copies it to the other half.
    void expect_both_halves_work(const Client& a) {
        std::vector<Buffer> volume;
        std::vector<std::vector<uint8_t>> bytes;
        for (unsigned b = 0; b < 2; ++b) {
            volume.push_back(allocate(b, kShape, 1, kShareAll, 2, &a));
            bytes.push_back(known_bytes(volume[b], static_cast<uint8_t>(b + 1)));
            EXPECT_EQ(load(a, volume[b], bytes[b]), 0u) << "board " << b;
        }
        const Buffer into_1 = allocate(1, kShape, 1, kShareAll, 2, &a);
        const Buffer into_0 = allocate(0, kShape, 1, kShareAll, 2, &a);
        expect_copy_arrives(a, volume[0], into_1, bytes[0]);
        expect_copy_arrives(a, volume[1], into_0, bytes[1]);
    }
    // The ASIC-reset diagnostic on board 0, on a thread of its own, which the caller joins;
    // answers once its pulse has board 1's window away (the test fails when it never has).
    std::thread asic_reset_with_board_1_away(const Client& a) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread resetting([this, &a, done] {
            reset(a, Trigger::asic_reset, 0);
            *done = true;
        });
        const bool window_gone = kx7350_test::eventually(
            [&] { return done->load() || machine->board(1).register_window_address() == 0; });
        EXPECT_TRUE(window_gone && !done->load()) << "the pulse never took board 1's window";
        return resetting;
    }
    // Looks at an event without sleeping (a sync that slept out its time would reset the board
    // itself) until it has ended, for a generous while; the last look.
    Kx7350_dr_sync ended(const Client& c, unsigned board, uint32_t event_id) {
        Kx7350_dr_sync look{};
        kx7350_test::eventually([&] {
            look = kx7350_test::sync_record({event_id}, KX7350_DR_SYNC_MODE_ALL, 0);
            EXPECT_EQ(request(c.handles[board], KX7350_DR_IOCTL_SYNC, &look, c.process),
                      STATUS_SUCCESS);
            return look.events[0].occurred == 1;
        });
        return look;
    }
    void reset(const Client& c, Trigger trigger, unsigned board) {
        if (trigger == Trigger::error_interrupt) {
            machine->board(board).raise_interrupt(KX7350_INT_PCI_ERROR);
        } else if (trigger == Trigger::asic_reset) {
            Kx7350_diag_pci_config_access r{
                0xDEAD, KX7350_PCI_CONFIG_ASIC_RESET, KX7350_PCI_DEV_ASIC, 0, 0, 0, 0, 0};
            ASSERT_EQ(
                request(c.handles[board], KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS, &r, c.process),
                STATUS_SUCCESS);
            EXPECT_EQ(r.status, 0u);
        } else {
            Kx7350_dr_hw_reset r{};
            r.full = 1;
            ASSERT_EQ(request(c.handles[board], KX7350_DR_IOCTL_HW_RESET, &r, c.process),
                      STATUS_SUCCESS);
            EXPECT_EQ(r.status, 0u);
        }
    }
};

class BusPulseTest : public BusPulse, public testing::WithParamInterface<PulseCase> {};

// Each half of the dual board holds a buffer of known bytes and has rendered once; each has an
// unload held at its stopped unload queue. One half is reset. When the reset pulses the bridge's
// secondary bus (the driver's full reset with DebugRenderDump bit 31, or the ASIC-reset
// diagnostic), the pulse reaches the other half too: its pending work fails at once instead of
// waiting for its time-out, and afterwards both halves keep their bytes, render, copy to each other
// both ways, and the peer stops and starts again. No bus reset is forced beyond the one asked for
// (the peer's reset does not pulse the bus again), and no board is found dead. The controls reset
// one half without a pulse: the peer's work goes on untouched.
TEST_P(BusPulseTest, BringsBackBothHalves) {
    const PulseCase& c = GetParam();
    const unsigned own = c.board;
    const unsigned peer = 1 - c.board;
    kx7350_test::RegistryValues parameters;
    parameters["DebugRenderDump"] = platform::RegistryValue::dword(c.debug_render_dump);
    start_boards(parameters);
    Client a = new_client();
    std::vector<Buffer> volume, image;
    std::vector<std::vector<uint8_t>> bytes;
    for (unsigned b = 0; b < 2; ++b) {
        volume.push_back(allocate(b, kShape, 1, kShareAll, 2, &a));
        image.push_back(allocate(b, kShape, 1, kShareAll, 2, &a));
        bytes.push_back(known_bytes(volume[b], static_cast<uint8_t>(b + 1)));
        ASSERT_EQ(load(a, volume[b], bytes[b]), 0u) << "board " << b;
        ASSERT_EQ(render(a, volume[b], image[b]), 0u) << "board " << b;
    }
    uint32_t pending[2] = {};
    const uint32_t pending_host = a.process->alloc(static_cast<uint32_t>(2 * bytes[0].size()));
    for (unsigned b = 0; b < 2; ++b) {
        machine->board(b).hang_queue(kUnloadQueue);
        const Kx7350_dr_buffer_load r =
            transfer(a, KX7350_DR_IOCTL_BUFFER_UNLOAD, volume[b],
                     pending_host + b * static_cast<uint32_t>(bytes[0].size()));
        ASSERT_EQ(r.status, 0u);
        pending[b] = r.event_id;
    }

    reset(a, c.trigger, own);
    const Kx7350_dr_sync own_work = ended(a, own, pending[own]);
    EXPECT_EQ(own_work.events[0].occurred, 1u) << "the reset board's work is still pending";
    EXPECT_EQ(own_work.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    if (c.pulses) {
        const Kx7350_dr_sync peer_work = ended(a, peer, pending[peer]);
        EXPECT_EQ(peer_work.events[0].occurred, 1u) << "the peer's work waits for its time-out";
        EXPECT_EQ(peer_work.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    }
    for (unsigned b = 0; b < 2; ++b) machine->board(b).release_queue(kUnloadQueue);
    if (!c.pulses) {
        EXPECT_EQ(waited(a, peer, 0, pending[peer]), 0u) << "the peer's work goes on";
    }
    for (unsigned b = 0; b < 2; ++b)
        EXPECT_TRUE(machine->board(b).wait_idle(std::chrono::seconds(10))) << b;

    for (unsigned b = 0; b < 2; ++b) {
        SCOPED_TRACE("board " + std::to_string(b));
        EXPECT_TRUE(unload(a, volume[b]) == bytes[b]) << "the buffer lost its bytes";
        expect_render_lands(a, volume[b], image[b], bytes[b]);
    }
    expect_copy_arrives(a, volume[own], image[peer], bytes[own]);
    expect_copy_arrives(a, volume[peer], image[own], bytes[peer]);

    // The peer stops and starts again, and works.
    a.process->close(a.handles[peer]);
    client->close(handles[peer]);
    ASSERT_EQ(machine->stop_board(peer), STATUS_SUCCESS);
    ASSERT_EQ(machine->start_board(peer), STATUS_SUCCESS);
    a.handles[peer] = kx7350_test::open_board(*a.process, peer);
    ASSERT_TRUE(a.handles[peer].valid()) << "the peer does not open after its start";
    const Buffer again = allocate(peer, kShape, 1, kShareAll, 2, &a);
    EXPECT_EQ(load(a, again, bytes[peer]), 0u);
    EXPECT_TRUE(unload(a, again) == bytes[peer]);
    expect_copy_arrives(a, volume[own], again, bytes[own]);

    const std::string text = log();
    EXPECT_EQ(count_of(text, "Forcing bus reset"), c.bus_reset_lines);
    for (const char* line : {"registers are gone before reset.", "total hardware failure.",
                             "You must restart your machine.", "Device disabled."})
        EXPECT_EQ(count_of(text, line), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Board2Board, BusPulseTest,
    testing::Values(PulseCase{"ErrorInterruptOnBoard0PulsesTheBus", Trigger::error_interrupt, 0,
                              0x80000000, true, 1},
                    PulseCase{"ErrorInterruptOnBoard1PulsesTheBus", Trigger::error_interrupt, 1,
                              0x80000000, true, 1},
                    PulseCase{"AsicResetOnBoard0", Trigger::asic_reset, 0, 0, true, 0},
                    PulseCase{"AsicResetOnBoard1", Trigger::asic_reset, 1, 0, true, 0},
                    PulseCase{"ErrorInterruptWithoutTheBusReset", Trigger::error_interrupt, 0, 0,
                              false, 0},
                    PulseCase{"ClientFullResetWithTheBusResetBit", Trigger::client_full_reset, 0,
                              0x80000000, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The ASIC-reset diagnostic on board 0 sleeps while the bus settles; meanwhile Plug and Play stops
// board 1, whose window the pulse has taken away. The stop's reset of board 1 waits for the pulse
// to give the window back instead of finding the board dead, and board 1 starts again and works
// with its peer.
TEST_F(BusPulse, APeerStoppedDuringThePulseIsNotFoundDead) {
    start_boards();
    Client a = new_client();
    a.process->close(a.handles[1]);
    client->close(handles[1]);
    std::thread resetting = asic_reset_with_board_1_away(a);
    EXPECT_EQ(machine->stop_board(1), STATUS_SUCCESS);
    resetting.join();
    ASSERT_EQ(machine->start_board(1), STATUS_SUCCESS);

    a.handles[1] = kx7350_test::open_board(*a.process, 1);
    ASSERT_TRUE(a.handles[1].valid()) << "board 1 does not open after its start";
    expect_both_halves_work(a);

    const std::string text = log();
    for (const char* line :
         {"total hardware failure.", "You must restart your machine.", "Device disabled."})
        EXPECT_EQ(count_of(text, line), 0u) << line;
}

// A full reset of board 1 during the ASIC-reset diagnostic's pulse on board 0: Plug and Play
// takes board 1 to D3 and back to D0 while the pulse has the windows away, and the return to D0
// resets the board (with DebugRenderDump bit 31, pulsing the bus once more). The reset looks at
// the board's status and reports its queues only once the pulse has given the window back: no
// line says the board is gone or reads all ones, and both halves work with each other after.
TEST_F(BusPulse, APeersFullResetDuringThePulseWaitsForItsWindow) {
    kx7350_test::RegistryValues parameters;
    parameters["DebugRenderDump"] = platform::RegistryValue::dword(0x80000000);
    start_boards(parameters);
    Client a = new_client();
    std::thread resetting = asic_reset_with_board_1_away(a);
    EXPECT_EQ(machine->power_board(1, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3),
              STATUS_SUCCESS);
    EXPECT_EQ(machine->power_board(1, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0),
              STATUS_SUCCESS);
    resetting.join();

    expect_both_halves_work(a);

    const std::string text = log();
    for (const char* line : {"registers are gone before reset.", "HWStatus = 0xFFFFFFFF",
                             "total hardware failure.", "You must restart your machine."})
        EXPECT_EQ(count_of(text, line), 0u) << line;
}

// An error interrupt on board 1 starts its full reset, which pulses the bus (DebugRenderDump bit 31)
// and so reaches board 0: board 0 is owed its own full reset and the peer part, which its service
// thread is woken to do. Twice, with nothing of board 0's own in between to wake the thread: the
// owed work wakes it each time and is done each time, and board 0 loads and copies afterwards.
TEST_F(BusPulse, WorkOwedTwiceWithoutAnInterruptBetweenIsDoneBothTimes) {
    kx7350_test::RegistryValues parameters;
    parameters["DebugRenderDump"] = platform::RegistryValue::dword(0x80000000);
    start_boards(parameters);
    Client a = new_client();
    constexpr const char* kOwedResetDone = "Board 0 was reset by a bus reset, resetting it in the driver.";
    for (std::size_t time = 1; time <= 2; ++time) {
        machine->board(1).raise_interrupt(KX7350_INT_PCI_ERROR);
        ASSERT_TRUE(log_reaches(kOwedResetDone, time)) << "owed reset " << time << " was not done";
        EXPECT_TRUE(kx7350_test::eventually([&] { return owed_to(0) == 0; }));
    }
    expect_both_halves_work(a);
    const std::string text = log();
    EXPECT_EQ(count_of(text, kOwedResetDone), 2u);
    for (const char* line : {"total hardware failure.", "You must restart your machine.", "Device disabled."})
        EXPECT_EQ(count_of(text, line), 0u) << line;
}

// ---- A client asleep on its loads while a reset of board 0 pulses the bridge's bus ----

struct PulsedSleepCase {
    const char* name;
    unsigned sleeper;           // the half whose client sleeps on its loads
    uint32_t queue_timeout_ms;  // the classes' cap, to which the client's sleep is cut
    // How long busy stalls really take, as a part of what they ask: 4 makes the pulse of a full
    // reset hold the bus for about 2 s, twice the sleep, so that a sleep surely ends in it; 1 for
    // its 510 ms, where a sleep of 400 ms ends in it unless the machine holds the sleeper back.
    double stall_scale;
};
void PrintTo(const PulsedSleepCase& c, std::ostream* os) { *os << c.name; }

class BusPulseSleepTest : public BusPulse, public testing::WithParamInterface<PulsedSleepCase> {
protected:
    static constexpr uint32_t kLoads = 60;
    static constexpr auto kWordDelay = std::chrono::milliseconds(20);
    static constexpr const char* kProgressing = "timed out but queues are progressing";
};

// A client queues 60 loads on one half, each word of them slowed to 20 ms, and syncs on the last
// for 30 s: its sleep is cut to the queue's time-out, and it sleeps again while the queue moves.
// An error interrupt on board 0 then starts its full reset, which pulses the bus behind the
// bridge (DebugRenderDump bit 31) and so reaches both halves; a sleep ends while the pulse has the
// windows away. What the sleeper could read then says nothing of its board: the full reset that
// reached its half answers its load, with 4, within 15 s. Nobody calls a board hung: each half is
// reset once, the bus pulsed once, and both halves load and copy afterwards.
TEST_P(BusPulseSleepTest, TheResetAnswersTheSleeperAndNothingIsResetTwice) {
    const PulsedSleepCase& c = GetParam();
    kx7350_test::RegistryValues parameters;
    parameters["DebugRenderDump"] = platform::RegistryValue::dword(0x80000000);
    start(64, 256, false, c.queue_timeout_ms, parameters, c.stall_scale);
    // Errors everywhere, the copy's lines, the resets' own lines (module 9, information) and
    // every line of the sync (module 10).
    set_mask(0x1111111111111111ull | 0xFull << 20 | 0x4ull << 36 | 0xFull << 40);
    Client a = new_client();
    // A buffer takes at most 15 loads at a time: the loads go round four.
    std::vector<Buffer> volumes;
    for (uint32_t v = 0; v < 4; ++v) volumes.push_back(allocate(c.sleeper, kShape, 1, kShareAll, 2, &a));
    const std::vector<uint8_t> bytes = known_bytes(volumes[0], 7);
    const uint32_t host = a.process->alloc(static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(a.process->write(host, bytes.data(), static_cast<uint32_t>(bytes.size())));
    machine->board(c.sleeper).set_word_delay(kWordDelay);
    const std::size_t mark = log().size();
    uint32_t last = 0;
    for (uint32_t k = 0; k < kLoads; ++k) {
        const Kx7350_dr_buffer_load r = transfer(a, KX7350_DR_IOCTL_BUFFER_LOAD, volumes[k % 4], host);
        ASSERT_EQ(r.status, 0u) << "load " << k;
        last = r.event_id;
    }

    std::atomic<bool> answered{false};
    Kx7350_dr_sync slept{};
    std::thread sleeping([&] {
        slept = kx7350_test::sync(open_of(c.sleeper, &a), {last}, 30000);
        answered = true;
    });
    const bool retried = kx7350_test::eventually(
        [&] { return answered.load() || count_of(log().substr(mark), kProgressing) > 0; });
    EXPECT_TRUE(retried && !answered.load()) << "the sleeper never slept again while the queue moved";
    machine->board(0).raise_interrupt(KX7350_INT_PCI_ERROR);
    EXPECT_TRUE(kx7350_test::eventually([&] { return answered.load(); }, std::chrono::seconds(15)))
        << "the sleeper has no answer within 15 s";
    sleeping.join();
    EXPECT_EQ(slept.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(slept.events[0].occurred, 1u);
    machine->board(c.sleeper).set_word_delay(std::chrono::microseconds(0));
    for (unsigned b = 0; b < 2; ++b)
        EXPECT_TRUE(machine->board(b).wait_idle(std::chrono::seconds(10))) << b;
    a.process->free(host);

    const std::string text = log().substr(mark);
    // The premise, where the pulse is long enough to be sure of it: a sleep of the client's
    // ended while the resets ran.
    if (c.stall_scale > 1.0) {
        EXPECT_GE(count_of(text, kResetMeanwhile), 1u) << "no sleep ended during the resets";
    }
    EXPECT_EQ(count_of(text, "Forcing bus reset"), 1u);
    EXPECT_EQ(count_of(text, "Resetting the hardware."), 0u);
    for (unsigned b = 0; b < 2; ++b) EXPECT_EQ(board_lines(text, b, kHardReset), 1u) << "resets of board " << b;
    for (const char* line : {"registers are gone before reset.", "total hardware failure.",
                             "You must restart your machine.", "Device disabled."})
        EXPECT_EQ(count_of(text, line), 0u) << line;
    expect_both_halves_work(a);
}

INSTANTIATE_TEST_SUITE_P(
    Board2Board, BusPulseSleepTest,
    testing::Values(PulsedSleepCase{"SleeperOnBoard0", 0, 1000, 4.0},
                    PulsedSleepCase{"SleeperOnBoard1", 1, 1000, 4.0},
                    PulsedSleepCase{"SleeperOnBoard0AtRealStallTiming", 0, 400, 1.0},
                    PulsedSleepCase{"SleeperOnBoard1AtRealStallTiming", 1, 400, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The sync's verdict on a half whose load hangs while something else resets a half ----

// A client sleeps in a sync on a load whose queue has hung, and meanwhile something other than the
// sleeper resets one of the halves. Only what fails the sleeper's events answers it; a half is
// reset for the hang only while an event of the sleeper's is still pending on it, and then once,
// whatever its peer does; a half whose events have all ended is never reset.
class HangVerdict : public BusPulse {
protected:
    // The transfer classes' time-out, to which a client's 30 s sleep is cut.
    static constexpr uint32_t kCapMs = 1000;
    static constexpr const char* kResetting = "Resetting the hardware.";
    static constexpr const char* kNotResetAgain = "was reset after the wait timed out";

    // `extra` adds registry values, `lines` more trace lines.
    void start_boards_with_cap(const kx7350_test::RegistryValues& extra = {}, uint64_t lines = 0) {
        start(64, 256, false, kCapMs, extra);
        // Errors everywhere, the copy's lines, the resets' own lines (module 9, information) and
        // every line of the sync (module 10).
        set_mask(0x1111111111111111ull | 0xFull << 20 | 0x4ull << 36 | 0xFull << 40 | lines);
    }

    // A load of client c into a buffer of board b after b's load queue has hung: its event ends
    // only when something resets that queue. The buffer and host memory serve every such load.
    uint32_t hung_load(const Client& c, unsigned b) {
        if (!hung_volume[b]) {
            hung_volume[b] = allocate(b, kShape, 1, kShareAll, 2, &c);
            hung_host[b] = c.process->alloc(static_cast<uint32_t>(hung_volume[b]->bytes()));
        }
        machine->board(b).hang_queue(0);
        const Kx7350_dr_buffer_load r = transfer(c, KX7350_DR_IOCTL_BUFFER_LOAD, *hung_volume[b], hung_host[b]);
        EXPECT_EQ(r.status, 0u);
        return r.event_id;
    }
    // A load of client c on board b that has ended.
    uint32_t ended_load(const Client& c, unsigned b) {
        const Buffer buffer = allocate(b, kShape, 1, kShareAll, 2, &c);
        const uint32_t host = c.process->alloc(static_cast<uint32_t>(buffer.bytes()));
        const Kx7350_dr_buffer_load r = transfer(c, KX7350_DR_IOCTL_BUFFER_LOAD, buffer, host);
        EXPECT_EQ(waited(c, b, r.status, r.event_id), 0u);
        c.process->free(host);
        return r.event_id;
    }
    // Whether a client of board b sleeps in a sync: a thread waits on the wait event of an open.
    bool client_asleep(unsigned b) {
        per_device* pdev = board(b);
        for (const per_open& po : pdev->per_open)
            if (platform::threads_waiting_on(&po.wait_event.Header) > 0) return true;
        return false;
    }
    // The event of client c on board b has ended, failed, as a sync that does not sleep finds it.
    void expect_failed(const Client& c, unsigned b, uint32_t event_id) {
        const Kx7350_dr_sync look = kx7350_test::sync(open_of(b, &c), {event_id}, 0);
        EXPECT_EQ(look.events[0].occurred, 1u) << "the event is still queued";
        EXPECT_EQ(look.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    }

    // A client's sync of 30 s on `ids` through one of its opens, on a thread of its own.
    class Sleeper {
      public:
        Sleeper(kx7350_test::ClientOpen open, std::vector<uint32_t> ids)
            : thread_([this, open, ids] {
                  record_ = kx7350_test::sync(open, ids, 30000);
                  answered_ = true;
              }) {}
        ~Sleeper() { join(); }
        Sleeper(const Sleeper&) = delete;
        Sleeper& operator=(const Sleeper&) = delete;

        bool answered() const { return answered_.load(); }
        // Whether the sync answers within `limit`, a third of its own time.
        bool answers_within(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
            return kx7350_test::eventually([&] { return answered(); }, limit);
        }
        void join() {
            if (thread_.joinable()) thread_.join();
        }
        // The record as the driver answered it, once joined.
        const Kx7350_dr_sync& record() const { return record_; }

      private:
        Kx7350_dr_sync record_{};
        std::atomic<bool> answered_{false};
        std::thread thread_;
    };

    std::optional<Buffer> hung_volume[2];
    uint32_t hung_host[2] = {};
};

// Board 0's load queue hangs with a load queued. An error interrupt resets board 1, whose full
// reset leaves board 0 the peer part: the copies between the halves, which board 0's service
// thread comes to settle. Held at board 0's mutex, the thread leaves that part owed for as long as
// the test likes, while a client sleeps on the load. The part resets no queue that holds the load
// and fails nothing the client waits for: board 0 is hung all the same. The sleeper does not sleep
// again for it; it answers 4 within 10 s, and board 0 is reset once.
TEST_F(HangVerdict, PeerWorkOwedToTheHungHalfIsNoReset) {
    start_boards_with_cap();
    Client a = new_client();
    const uint32_t hung = hung_load(a, 0);
    const std::size_t mark = log().size();
    std::optional<Sleeper> sleeper;
    {
        platform::FastMutexGate gate(&board(0)->per_device_mutex.lock);
        machine->board(1).raise_interrupt(KX7350_INT_PCI_ERROR);
        ASSERT_TRUE(gate.wait_arrival(std::chrono::seconds(10))) << "board 0 was never left the peer part";
        EXPECT_NE(owed_to(0) & KX7350_PEER_RESET_OWED, 0u) << "the set-up: board 0 owes no peer part";
        sleeper.emplace(open_of(0, &a), std::vector<uint32_t>{hung});
        EXPECT_TRUE(sleeper->answers_within()) << "the sleeper has no answer within 10 s";
        gate.open();
    }
    sleeper->join();
    // The sleeper's own reset failed the load after the report, which saw it pending.
    EXPECT_EQ(sleeper->record().status, uint32_t(KX7350_DR_ERR_HW_HANG));
    expect_failed(a, 0, hung);

    const std::string text = log().substr(mark);
    EXPECT_EQ(count_of(text, kResetMeanwhile), 0u);
    EXPECT_EQ(count_of(text, kNotResetAgain), 0u);
    EXPECT_EQ(count_of(text, kResetting), 1u);
    EXPECT_EQ(board_lines(text, 0, kHardReset), 1u) << "resets of board 0";
    EXPECT_EQ(board_lines(text, 1, kHardReset), 1u) << "resets of board 1";
    expect_both_halves_work(a);
}

// Board 1's load queue hangs with load A queued. A client of board 1 sleeps on A and, listed last,
// on an ended load of board 0, which makes board 0 its home board. Its sleep, cut to the
// time-out, ends; before it takes its registration back (held at board 1's mutex) another client's
// full reset of board 1 fails A. Nothing of the request hangs any more: it answers 4 for A and
// resets no board, the healthy half least of all.
TEST_F(HangVerdict, AHungHalfResetBySomethingElseLeavesItsPeerAlone) {
    start_boards_with_cap();
    Client a = new_client();
    Client b = new_client();
    const uint32_t hung = hung_load(a, 1);
    const uint32_t ended = ended_load(a, 0);
    const std::size_t mark = log().size();
    Sleeper sleeper(open_of(1, &a), {hung, ended});
    ASSERT_TRUE(kx7350_test::eventually([&] { return client_asleep(1); }));
    {
        platform::FastMutexGate gate(&board(1)->per_device_mutex.lock);
        ASSERT_TRUE(gate.wait_arrival(std::chrono::seconds(10))) << "the sleeper never came back to board 1";
        reset(b, Trigger::client_full_reset, 1);
        // Whatever that reset left board 0 is done: nothing owed there tells the sleeper of it.
        EXPECT_TRUE(kx7350_test::eventually([&] { return owed_to(0) == 0; }));
        gate.open();
    }
    EXPECT_TRUE(sleeper.answers_within()) << "the sleeper has no answer within 10 s";
    sleeper.join();
    EXPECT_EQ(sleeper.record().status, uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(sleeper.record().events[0].occurred, 1u);
    EXPECT_EQ(sleeper.record().events[1].occurred, 1u);

    const std::string text = log().substr(mark);
    EXPECT_EQ(count_of(text, kResetting), 0u);
    EXPECT_EQ(board_lines(text, 0, kHardReset), 0u) << "resets of board 0";
    expect_both_halves_work(a);
}

// Board 0's load queue hangs with a load queued, and a client sleeps on it while error interrupts
// reset board 1 every half millisecond or so, each full reset leaving board 0 the peer part. In
// each of three rounds, the storm a little slower each time, the sleeper answers 4 within 10 s
// without sleeping again for a reset, and board 0 is reset once.
TEST_F(HangVerdict, AHungHalfIsResetOnceWhileItsPeerKeepsResetting) {
    start_boards_with_cap();
    Client a = new_client();
    const std::size_t mark = log().size();
    constexpr unsigned kRounds = 3;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t hung = hung_load(a, 0);
        Sleeper sleeper(open_of(0, &a), {hung});
        ASSERT_TRUE(kx7350_test::eventually([&] { return client_asleep(0); }));
        const auto period = std::chrono::microseconds(400 + 100 * round);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!sleeper.answered() && std::chrono::steady_clock::now() < deadline) {
            machine->board(1).raise_interrupt(KX7350_INT_PCI_ERROR);
            std::this_thread::sleep_for(period);
        }
        EXPECT_TRUE(sleeper.answered()) << "the sleeper has no answer within 10 s";
        sleeper.join();
        EXPECT_EQ(sleeper.record().status, uint32_t(KX7350_DR_ERR_HW_HANG));
        expect_failed(a, 0, hung);
        for (unsigned half = 0; half < 2; ++half)
            EXPECT_TRUE(machine->board(half).wait_idle(std::chrono::seconds(10))) << half;
    }

    const std::string text = log().substr(mark);
    EXPECT_EQ(count_of(text, kResetMeanwhile), 0u);
    EXPECT_EQ(count_of(text, kNotResetAgain), 0u);
    EXPECT_EQ(count_of(text, kResetting), kRounds);
    EXPECT_EQ(board_lines(text, 0, kHardReset), kRounds) << "resets of board 0";
    expect_both_halves_work(a);
}

// What resets board 1 around the end of the sleep of a client whose home board is board 0.
enum class OtherReset {
    // A second client of board 1, asleep on the hung load alone, finds the hang and resets it.
    second_sleeper,
    // An error interrupt on board 1, while buffer dumps keep board 0 busy.
    error_interrupt,
};

struct HangRaceCase {
    const char* name;
    OtherReset other;
    // When the other reset is set off in the first round, against the client's sync (the second
    // sleeper's start) or the end of its sleep (the interrupt), and how much later each round.
    int first_offset_us;
    int step_us;
};
void PrintTo(const HangRaceCase& c, std::ostream* os) { *os << c.name; }

class HangVerdictRace : public HangVerdict, public testing::WithParamInterface<HangRaceCase> {};

// Board 1's load queue hangs with load A queued. A client of board 1 sleeps on A and, listed
// last, on an ended load of board 0, its home board. Around the end of its sleep something else
// fully resets board 1, a few milliseconds earlier or later in each of eight rounds. Every
// round the client answers 4 within 10 s and board 0 is never reset; with a second sleeper,
// board 1 is reset once a round.
TEST_P(HangVerdictRace, TheHealthyHalfIsNeverReset) {
    const HangRaceCase& c = GetParam();
    // Every dump before the reset of a hang, each of its lines written: a sleeper that finds the
    // hang holds its board a while before it resets it.
    kx7350_test::RegistryValues parameters;
    parameters["DebugRenderDump"] = platform::RegistryValue::dword(0x3F);
    start_boards_with_cap(parameters, 0xFull << 56);
    Client a = new_client();
    Client b = new_client();
    std::atomic<bool> dumping{c.other == OtherReset::error_interrupt};
    std::thread dumps([&] {
        while (dumping.load()) {
            Kx7350_debug_data d{};
            EXPECT_EQ(request(b.handles[0], KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP, &d, b.process), STATUS_SUCCESS);
        }
    });
    const std::size_t mark = log().size();
    constexpr unsigned kRounds = 8;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t hung = hung_load(a, 1);
        const uint32_t ended = ended_load(a, 0);
        const auto offset = std::chrono::microseconds(c.first_offset_us + c.step_us * static_cast<int>(round));
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        std::unique_ptr<Sleeper> sleeper, second;
        auto start_sleeper = [&] {
            std::this_thread::sleep_until(start);
            sleeper = std::make_unique<Sleeper>(open_of(1, &a), std::vector<uint32_t>{hung, ended});
        };
        if (c.other == OtherReset::second_sleeper) {
            auto start_second = [&] {
                std::this_thread::sleep_until(start + offset);
                second = std::make_unique<Sleeper>(open_of(1, &b), std::vector<uint32_t>{hung});
            };
            if (offset.count() < 0) start_second();
            start_sleeper();
            if (offset.count() >= 0) start_second();
        } else {
            start_sleeper();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(kCapMs) + offset);
            machine->board(1).raise_interrupt(KX7350_INT_PCI_ERROR);
        }
        EXPECT_TRUE(sleeper->answers_within()) << "the sleeper has no answer within 10 s";
        if (second) {
            EXPECT_TRUE(second->answers_within()) << "the second sleeper has no answer within 10 s";
        }
        sleeper->join();
        EXPECT_EQ(sleeper->record().status, uint32_t(KX7350_DR_ERR_HW_HANG));
        EXPECT_EQ(sleeper->record().events[1].occurred, 1u);
        if (second) {
            second->join();
            EXPECT_EQ(second->record().status, uint32_t(KX7350_DR_ERR_HW_HANG));
        }
        expect_failed(a, 1, hung);
        EXPECT_TRUE(kx7350_test::eventually([&] { return owed_to(0) == 0 && owed_to(1) == 0; }));
    }
    dumping = false;
    dumps.join();

    const std::string text = log().substr(mark);
    EXPECT_EQ(board_lines(text, 0, kHardReset), 0u) << "resets of board 0";
    const std::size_t board_1_resets = board_lines(text, 1, kHardReset);
    if (c.other == OtherReset::second_sleeper) {
        EXPECT_EQ(board_1_resets, kRounds) << "resets of board 1";
        EXPECT_EQ(count_of(text, kResetting), kRounds);
    } else {
        // The interrupt's reset each round, and the client's own when it found the hang first.
        EXPECT_GE(board_1_resets, kRounds) << "resets of board 1";
        EXPECT_LE(board_1_resets, 2 * kRounds) << "resets of board 1";
    }
    expect_both_halves_work(a);
}

INSTANTIATE_TEST_SUITE_P(
    Board2Board, HangVerdictRace,
    testing::Values(HangRaceCase{"ASecondSleeperResetsTheHungHalf", OtherReset::second_sleeper, -2000, 500},
                    HangRaceCase{"AnErrorInterruptResetsTheHungHalf", OtherReset::error_interrupt, -4000, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Board 1 starts while a reset of board 0 pulses the bridge's bus ----

// When the pulse comes, seen from board 1's start.
enum class StartMoment {
    // Plug and Play starts board 1 while the pulse has the windows away.
    during_the_pulse,
    // The pulse is asked for while the start runs its last reset of the board, before the start
    // has put the board in service; it lands once that reset lets the bus go.
    at_the_last_reset,
};

struct StartCase {
    const char* name;
    Trigger trigger;  // on board 0
    uint32_t debug_render_dump;
    StartMoment moment;
    // How long busy stalls really take, as a part of what they ask: 400 makes each reset of a
    // board hold the bus for about 140 ms.
    double stall_scale;
    // Lines that say the start found board 1 reached by the pulse and reset it.
    std::size_t reset_at_start_lines;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class BusPulseStartTest : public BusPulse, public testing::WithParamInterface<StartCase> {
protected:
    // No queue gives up within the test's bounded waits (10 s).
    static constexpr uint32_t kStartQueueTimeoutMs = 30000;
    static constexpr const char* kLastReset = "hw_interrupt_state = ENABLE";
    static constexpr const char* kResetAtStart =
        "Board 1 was reset by a bus reset, resetting it in the driver.";

    // A load of the whole buffer, which must end within 10 s (well inside the queue's time-out)
    // without failure. Past that it is waited for, so that nothing is left queued.
    void expect_load_answers(const Client& c, const Buffer& buffer,
                             const std::vector<uint8_t>& bytes) {
        const uint32_t host = c.process->alloc(static_cast<uint32_t>(bytes.size()));
        ASSERT_TRUE(c.process->write(host, bytes.data(), static_cast<uint32_t>(bytes.size())));
        const Kx7350_dr_buffer_load r = transfer(c, KX7350_DR_IOCTL_BUFFER_LOAD, buffer, host);
        ASSERT_EQ(r.status, 0u);
        const Kx7350_dr_sync first = ended(c, buffer.board, r.event_id);
        if (first.events[0].occurred != 1) {
            ADD_FAILURE() << "the load on board " << buffer.board << " has no answer within 10 s";
            const Kx7350_dr_sync late =
                kx7350_test::sync(open_of(buffer.board, &c), {r.event_id}, kStartQueueTimeoutMs);
            ADD_FAILURE() << "a sync of " << kStartQueueTimeoutMs << " ms answers " << late.status;
        } else {
            EXPECT_EQ(first.status, 0u) << "the load on board " << buffer.board;
        }
        c.process->free(host);
    }
};

// Board 1 is stopped, then started by Plug and Play while a reset of board 0 pulses the bus
// behind their bridge (the ASIC-reset diagnostic, or the driver's full reset after an error
// interrupt with DebugRenderDump bit 31). Whenever the pulse lands in the start, the start
// succeeds and board 1 comes into service as its reset leaves it (interrupts on, the render
// state at its defaults): its first load answers within 10 s, its bytes come back, and it copies
// to and from board 0.
TEST_P(BusPulseStartTest, TheStartSucceedsAndTheBoardWorks) {
    const StartCase& c = GetParam();
    kx7350_test::RegistryValues parameters;
    parameters["DebugRenderDump"] = platform::RegistryValue::dword(c.debug_render_dump);
    start(64, 256, false, kStartQueueTimeoutMs, parameters, c.stall_scale);
    // Errors everywhere, the copy's lines, and the resets' own lines (module 9, information).
    set_mask(0x1111111111111111ull | 0xFull << 20 | 0x4ull << 36);
    Client a = new_client();
    a.process->close(a.handles[1]);
    client->close(handles[1]);
    ASSERT_EQ(machine->stop_board(1), STATUS_SUCCESS);

    NTSTATUS started = STATUS_UNSUCCESSFUL;
    if (c.moment == StartMoment::during_the_pulse) {
        std::atomic<bool> reset_done{false};
        std::thread resetting([&] {
            reset(a, c.trigger, 0);
            reset_done = true;
        });
        const bool window_gone = kx7350_test::eventually([&] {
            return (c.trigger == Trigger::asic_reset && reset_done.load()) ||
                   machine->board(0).register_window_address() == 0;
        });
        EXPECT_TRUE(window_gone && machine->board(0).register_window_address() == 0)
            << "the pulse never took board 0's window";
        started = machine->start_board(1);
        resetting.join();
    } else {
        const std::size_t resets_before = count_of(log(), kLastReset);
        std::thread starting([&] { started = machine->start_board(1); });
        EXPECT_TRUE(kx7350_test::eventually(
            [&] { return count_of(log(), kLastReset) > resets_before; }))
            << "board 1's start never came to its last reset";
        reset(a, c.trigger, 0);
        starting.join();
    }
    ASSERT_EQ(started, STATUS_SUCCESS) << "board 1 did not start";
    EXPECT_TRUE(kx7350_test::eventually([&] {
        return machine->board(0).register_window_address() != 0 &&
               machine->board(1).register_window_address() != 0;
    })) << "the pulse never gave the windows back";
    EXPECT_EQ(machine->board(1).register_value(InterruptMask), KX7350_INT_MASK_DEFAULT);
    EXPECT_EQ(machine->board(1).register_value64(Image0ArraySize), 0x000000000023002Full);

    a.handles[1] = kx7350_test::open_board(*a.process, 1);
    ASSERT_TRUE(a.handles[1].valid()) << "board 1 does not open after its start";
    std::vector<Buffer> volume;
    std::vector<std::vector<uint8_t>> bytes;
    for (unsigned b = 0; b < 2; ++b) {
        volume.push_back(allocate(b, kShape, 1, kShareAll, 2, &a));
        bytes.push_back(known_bytes(volume[b], static_cast<uint8_t>(b + 1)));
    }
    expect_load_answers(a, volume[1], bytes[1]);
    ASSERT_FALSE(HasFailure()) << "board 1 does not work after its start";
    EXPECT_EQ(load(a, volume[0], bytes[0]), 0u) << "board 0";
    EXPECT_TRUE(unload(a, volume[1]) == bytes[1]) << "board 1 lost the bytes of its load";
    const Buffer into_1 = allocate(1, kShape, 1, kShareAll, 2, &a);
    const Buffer into_0 = allocate(0, kShape, 1, kShareAll, 2, &a);
    expect_copy_arrives(a, volume[0], into_1, bytes[0]);
    expect_copy_arrives(a, volume[1], into_0, bytes[1]);

    const std::string text = log();
    EXPECT_EQ(count_of(text, kResetAtStart), c.reset_at_start_lines);
    for (const char* line : {"Device disabled.", "registers are gone before reset.",
                             "total hardware failure.", "You must restart your machine."})
        EXPECT_EQ(count_of(text, line), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Board2Board, BusPulseStartTest,
    testing::Values(StartCase{"AsicResetOnBoard0WhileBoard1Starts", Trigger::asic_reset, 0,
                              StartMoment::during_the_pulse, 1.0, 0},
                    StartCase{"ErrorInterruptOnBoard0PulsesWhileBoard1Starts",
                              Trigger::error_interrupt, 0x80000000, StartMoment::during_the_pulse,
                              1.0, 0},
                    StartCase{"AsicResetOnBoard0AtBoard1sLastReset", Trigger::asic_reset, 0,
                              StartMoment::at_the_last_reset, 400.0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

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
