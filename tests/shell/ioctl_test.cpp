// The device-control entry and the dispatcher, through clients' handles.
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "core/dispatch.h"
#include "tests/shell/shell_fixture.h"
#include "tests/support/waits.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;

using IoctlTest = ShellTest;

// The table must hold exactly 36 entries, each with a distinct label and each function number in
// the set below exactly once.
TEST(IoctlTable, HoldsTheThirtySixCodesOfMethodNeither) {
    const std::set<uint32_t> functions = {1,  2,  3,  4,  5,  8,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22, 23, 24, 29, 30, 31, 32, 33, 36, 40, 41, 43, 44, 45, 46, 47, 48, 49};
    ASSERT_EQ(kx7350_ioctl_table_size, 36u);
    std::set<uint32_t> seen;
    std::set<std::string> labels;
    for (uint32_t i = 0; i < kx7350_ioctl_table_size; ++i) {
        uint32_t code = kx7350_ioctl_table[i].code;
        // The mask keeps every bit outside the function field. Each code must have the upper bits
        // 0x9000 with no access bits and method 3, so function 1 gives 0x90000007.
        EXPECT_EQ(code & 0xFFFFC003u, 0x90000003u) << std::hex << code;
        // Bits 2 to 13 are the function number.
        seen.insert((code >> 2) & 0xFFF);
        labels.insert(kx7350_ioctl_table[i].label);
    }
    EXPECT_EQ(seen, functions);
    EXPECT_EQ(labels.size(), 36u);
}

TEST_F(IoctlTest, UnknownCodeStoresSeventeenInTheFirstWordOnly) {
    boot(1);
    Handle handle = open_board(0);
    // None of these matches a table entry: 0x90000004 and 0x90000000 carry method 0, 0x9000000A
    // method 2, and 0x12345678 another upper part. The request still succeeds.
    for (uint32_t code : {0x90000004u, 0x90000000u, 0x9000000Au, 0x12345678u}) {
        std::array<uint8_t, 64> record;
        record.fill(0xA5);
        EXPECT_EQ(request(handle, code, &record), STATUS_SUCCESS);
        uint32_t status = 0;
        std::memcpy(&status, record.data(), 4);
        EXPECT_EQ(status, 17u) << std::hex << code;
        // Only the first four bytes are written; every byte after them keeps the 0xA5 fill.
        for (std::size_t i = 4; i < record.size(); ++i) ASSERT_EQ(record[i], 0xA5) << "byte " << i;
    }
    // Each unknown code writes its own error line; this one counts the line for 0x90000004.
    EXPECT_EQ(count_of(log(), " 0 0 ERROR: kx7350_ioctl_do_the_work DEFAULT: cmd 0x90000004 (0x04) unknown\r\n"), 1u);
}

TEST_F(IoctlTest, RecordThatCannotBeReachedFailsTheRequest) {
    boot(1);
    Handle handle = open_board(0);
    // The freed block gives an address that no longer holds memory; the second block is allocated
    // read-only.
    uint32_t gone = client->alloc(4096);
    client->free(gone);
    uint32_t read_only = client->alloc(4096, false);
    struct Case {
        uint32_t code;
        uint32_t address;
    } cases[] = {
        {KX7350_DR_IOCTL_BOARD_COUNT, gone},        {KX7350_DR_IOCTL_BOARD_COUNT, 0},
        {KX7350_DR_IOCTL_BOARD_COUNT, 0x80000000u}, {KX7350_DR_IOCTL_BOARD_COUNT, 0xFFFFFFFCu},
        {KX7350_DR_IOCTL_BOARD_COUNT, read_only},   {0x90000004u, read_only},
        {0x90000004u, 0x7FFFFFFEu},                 {KX7350_DR_IOCTL_PEERS_GET, read_only},
        {KX7350_DR_IOCTL_DEBUG_LEVEL_GET, gone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client->device_control(handle, c.code, c.address), STATUS_UNSUCCESSFUL)
            << std::hex << c.code << " at " << c.address;
    // Each failed request writes one failure line, so the count equals the number of cases.
    EXPECT_EQ(count_of(log(), " kx7350_ioctl failure, status = 13\r\n"), std::size(cases));
    // The handle still works.
    EXPECT_EQ(select(handle).board_count, 1);
}

TEST_F(IoctlTest, PeerTableListsBoardsAndTheirPresentPeers) {
    // A single board, then the two halves of a dual board, which start as each other's peers.
    MachineConfig config;
    config.boards = {platform::BoardConfig{}, platform::BoardConfig{.dual = true}, platform::BoardConfig{}};
    boot(3, config);
    Handle handle = open_board(0);
    Kx7350_dr_peers peers;
    std::memset(&peers, 0x5A, sizeof peers);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_PEERS_GET, &peers), STATUS_SUCCESS);
    EXPECT_EQ(peers.status, 0u);
    // enabled is 1 for each occupied slot and 0 for the rest; the board that stands alone has no
    // peer (-1).
    for (unsigned i = 0; i < KX7350_MAX_BOARDS; ++i) EXPECT_EQ(peers.enabled[i], i < 3 ? 1u : 0u) << i;
    EXPECT_EQ(peers.peer[0], -1);
    EXPECT_EQ(peers.peer[1], 2);
    EXPECT_EQ(peers.peer[2], 1);
    for (unsigned i = 3; i < KX7350_MAX_BOARDS; ++i) EXPECT_EQ(peers.peer[i], -1) << i;
    // Removing board 2 clears its slot and also the peer entry of board 1.
    io().remove_device(board_functions()[2]);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_PEERS_GET, &peers), STATUS_SUCCESS);
    EXPECT_EQ(peers.peer[1], -1);
    EXPECT_EQ(peers.enabled[2], 0u);
    EXPECT_EQ(peers.peer[2], -1);
}

TEST_F(IoctlTest, TraceMaskRoundTripsAndGovernsEveryLine) {
    boot(1);
    Handle handle = open_board(0);
    Kx7350_debug_data mask{};
    // The driver ignores size on a set and returns it unchanged.
    mask.size = 0;  // not looked at
    mask.data[0] = 0x9ABCDEF0;
    mask.data[1] = 0x12345678;
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &mask), STATUS_SUCCESS);
    EXPECT_EQ(mask.status, 0u);
    EXPECT_EQ(mask.size, 0u);  // given back as it came
    Kx7350_debug_data read{};
    read.status = 0xFFFFFFFF;
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &read), STATUS_SUCCESS);
    EXPECT_EQ(read.status, 0u);
    // A read reports size 8, the two 32-bit words of the mask.
    EXPECT_EQ(read.size, 8u);
    EXPECT_EQ(read.data[0], 0x9ABCDEF0u);
    EXPECT_EQ(read.data[1], 0x12345678u);

    // An unreadable record leaves the mask alone.
    uint32_t gone = client->alloc(4096);
    client->free(gone);
    // The set fails because its record cannot be read, and the mask keeps its old value.
    EXPECT_EQ(client->device_control(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, gone), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, &read), STATUS_SUCCESS);
    EXPECT_EQ(read.data[1], 0x12345678u);

    // Mask 0 silences everything, error lines included, until it is set again.
    Kx7350_debug_data silent{};
    // An all-zero mask silences every line, errors included, so the log length below stays the
    // same across an unknown code and a failed request.
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &silent), STATUS_SUCCESS);
    std::size_t length = log().size();
    std::array<uint8_t, 16> unknown{};
    EXPECT_EQ(request(handle, 0x90000004u, &unknown), STATUS_SUCCESS);
    EXPECT_EQ(client->device_control(handle, KX7350_DR_IOCTL_BOARD_COUNT, gone), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log().size(), length);
    Kx7350_debug_data loud{};
    loud.data[0] = loud.data[1] = 0xFFFFFFFF;
    // Setting all bits again makes the log grow.
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &loud), STATUS_SUCCESS);
    EXPECT_GT(log().size(), length);
}

// Board selection hands out the working boards in turn.
TEST_F(IoctlTest, BoardSelectionSequences) {
    struct Case {
        const char* name;
        unsigned boards;
        std::vector<unsigned> failed;
        std::vector<int32_t> answers;
    } cases[] = {
        {"OneBoard", 1, {}, {0, 0, 0}},
        {"ThreeBoards", 3, {}, {0, 1, 2, 0, 1}},
        {"MiddleBoardFailed", 3, {1}, {0, 2, 0, 2}},
        {"AllFailed", 2, {0, 1}, {0, 1, 0, 1}},
    };
    // Each case boots its own machine and drops it at the end, so the cases do not share boards or
    // selection state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.boards);
        Handle handle = open_board(0);
        ASSERT_TRUE(handle.valid());
        // Failed boards are passed over while a working board is left; when all have failed,
        // selection goes through them in turn anyway.
        for (unsigned k : c.failed) fail_board(k);
        for (int32_t answer : c.answers) {
            Kx7350_dr_board_select record = select(handle);
            EXPECT_EQ(record.board, answer);
            EXPECT_EQ(record.board_count, static_cast<int32_t>(c.boards));
        }
        machine.reset();
    }
}

TEST_F(IoctlTest, BoardSelectionWithEveryBoardFailedStartsWhereItStopped) {
    boot(2);
    Handle handle = open_board(0);
    EXPECT_EQ(select(handle).board, 0);  // the next selection starts at slot 1
    fail_board(0);
    fail_board(1);
    // With every board failed the turn goes on from slot 1, where the last selection left it, then
    // comes back to 0.
    EXPECT_EQ(select(handle).board, 1);
    EXPECT_EQ(select(handle).board, 0);
}

TEST_F(IoctlTest, BoardSelectionNeverAnswersAnEmptySlot) {
    boot(3);
    Handle handle = open_board(0);
    EXPECT_EQ(select(handle).board, 0);
    EXPECT_EQ(select(handle).board, 1);  // the next selection starts at slot 2
    // Removing board 1 leaves two boards counted in slots 0 and 2.
    io().remove_device(board_functions()[1]);
    // Two boards counted, slot 1 empty and the start at 2, beyond the count: boards 2 and 0 take
    // turns, and the empty slot between them is passed over.
    for (int i = 0; i < 4; ++i) {
        Kx7350_dr_board_select record = select(handle);
        EXPECT_EQ(record.board_count, 2);
        EXPECT_EQ(record.board, i % 2 == 0 ? 2 : 0);
    }
    fail_board(0);
    fail_board(2);
    // With both present boards failed, selection still answers board 2 and never slot 1, which is
    // empty.
    EXPECT_EQ(select(handle).board, 2);  // a failed board, never the empty slot
}

TEST_F(IoctlTest, LevelLeftRaisedFailsTheCallButNotTheRequest) {
    boot(2);
    Handle handle = open_board(0);
    Kx7350_dr_board_select record{0xFFFFFFFF, -2, -2};
    // The IRQL is left raised when the handler finishes, so the entry routine sees a level
    // different from the one it entered at.
    io().raise_irql_at_next_completion();
    // The handler already filled the record, so the record holds status 0 and count 2, but the
    // call itself returns STATUS_UNSUCCESSFUL.
    EXPECT_EQ(request(handle, KX7350_DR_IOCTL_BOARD_COUNT, &record), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.status, 0u);
    EXPECT_EQ(record.board_count, 2);
    // The debugger line gives the entry level 0x0 and the exit level 0x2, which is DISPATCH_LEVEL.
    EXPECT_EQ(count_of(debugger(), "ERROR: kx7350_ioctl Irql on exit doesn't match that on entry. Entered at 0x0, exited at 0x2"),
              1u);
    EXPECT_EQ(select(handle).status, 0u);  // the next request is served as usual
}

// A request blocked inside its handler: the board's mutex held by the test makes the trace-mask
// read wait there, with its handle's request lock held.
class BlockedHandler {
public:
    // The board's fast mutex is taken from a kernel-thread scope, so any request needing it waits
    // until release.
    explicit BlockedHandler(Machine& machine, per_device* board) : machine_(machine), board_(board) {
        Machine::KernelThread kernel(machine_);
        ExAcquireFastMutex(&board_->per_device_mutex.lock);
    }
    // Release runs at most once, guarded by released_, so an explicit release and the destructor
    // never free the mutex twice.
    void release() {
        if (released_) return;
        Machine::KernelThread kernel(machine_);
        ExReleaseFastMutex(&board_->per_device_mutex.lock);
        released_ = true;
    }
    // If an assertion ends the test early, the destructor still frees the mutex, so the pending
    // request and the machine's shutdown are not left waiting.
    ~BlockedHandler() { release(); }

private:
    Machine& machine_;
    per_device* board_;
    bool released_ = false;
};

TEST_F(IoctlTest, RequestsOfOneHandleRunOneAfterAnotherAndOfTwoHandlesSideBySide) {
    boot(1);
    Handle first = open_board(0);
    Handle second = open_board(0);
    uint32_t slow_record = client->alloc(4096);
    uint32_t quick_record = client->alloc(4096);
    BlockedHandler blocked(*machine, board_record(0));
    auto slow = std::async(std::launch::async, [&] {
        return client->device_control(first, KX7350_DR_IOCTL_DEBUG_LEVEL_GET, slow_record);
    });
    // Wait until the slow request is inside its handler.
    std::string needle = "kx7350_ioctl_debug_level_get above MUTEX_ENTER";
    // The trace line is written just before the handler waits for the mutex, so once it appears
    // the slow request holds its handle's request lock.
    kx7350_test::eventually([&] { return count_of(log(), needle) != 0; });
    ASSERT_EQ(count_of(log(), needle), 1u);

    // Another handle is served meanwhile.
    auto other = std::async(std::launch::async, [&] {
        return client->device_control(second, KX7350_DR_IOCTL_BOARD_COUNT, quick_record);
    });
    // The second handle has its own request lock, so its count request finishes while the first
    // handle's request is still blocked.
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), STATUS_SUCCESS);

    // The same handle waits for the slow request.
    auto same = std::async(std::launch::async, [&] {
        return client->device_control(first, KX7350_DR_IOCTL_BOARD_COUNT, quick_record);
    });
    // The same handle's next request queues behind the blocked one and is still pending after 200
    // ms.
    EXPECT_EQ(same.wait_for(200ms), std::future_status::timeout);
    // Once the mutex is freed the slow request completes, then the queued one; both records are
    // written one after the other, so sharing quick_record is harmless.
    blocked.release();
    ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(same.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(slow.get(), STATUS_SUCCESS);
    EXPECT_EQ(same.get(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace shell_test
