// Plug and Play requests and the requests held while a stop or removal is pending: queries
// refused while handles are open, held requests released in order or failed on removal,
// cancellation, shutdown, cleanup, and the requests passed down unchanged.
#include <algorithm>
#include <chrono>
#include <future>

#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using Sent = IoManager::SentRequest;

constexpr auto kDeadline = 10s;

class PnpTest : public ShellTest {
protected:
    DEVICE_OBJECT* function() { return board_functions().at(0); }
    Sent send(uint8_t major, FILE_OBJECT* file = nullptr) { return io().send_request(function(), major, file); }

    // What the dispatch routine answered, and the final status.
    static NTSTATUS returned(const Sent& sent) {
        EXPECT_EQ(sent.returned.wait_for(kDeadline), std::future_status::ready);
        return sent.returned.get();
    }
    static NTSTATUS final_status(const Sent& sent) {
        EXPECT_EQ(sent.status.wait_for(kDeadline), std::future_status::ready);
        return sent.status.get();
    }
    static bool still_held(const Sent& sent) { return sent.status.wait_for(50ms) == std::future_status::timeout; }

    // The majors of the non-Plug and Play requests that reached the bus driver, in order.
    std::vector<uint8_t> majors_at_bus() {
        std::vector<uint8_t> majors;
        for (auto seen : io().bus_driver()->requests_seen(function()))
            if (seen.major != IRP_MJ_PNP) majors.push_back(seen.major);
        return majors;
    }
    // A handle opened and closed: the stop and remove queries find no handle open.
    void open_and_close() {
        Handle handle = open_board(0);
        ASSERT_TRUE(handle.valid());
        client->close(handle);
    }
};

TEST_F(PnpTest, QueriesAreRefusedWhileAHandleIsOpen) {
    boot(1);
    Handle handle = open_board(0);
    ASSERT_TRUE(handle.valid());
    EXPECT_EQ(machine->stop_board(0), STATUS_FILES_OPEN);
    EXPECT_EQ(machine->remove_board(0), STATUS_FILES_OPEN);
    std::string text = log();
    EXPECT_EQ(count_of(text, " 099 kx7350_pnp Attempted to stop device with 1 handles open.\r\n"), 1u);
    EXPECT_EQ(count_of(text, " 099 kx7350_pnp Attempted to remove device with 1 handles open.\r\n"), 1u);
    // The board keeps running and holds nothing.
    Kx7350_dr_board_select record{};
    EXPECT_EQ(request(handle, KX7350_DR_IOCTL_BOARD_COUNT, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.status, 0u);
    Sent read = send(IRP_MJ_READ);
    EXPECT_EQ(final_status(read), STATUS_INVALID_DEVICE_REQUEST);  // the bus driver's answer
    client->close(handle);
    EXPECT_EQ(machine->stop_board(0), STATUS_SUCCESS);
}

TEST_F(PnpTest, RequestsHeldAcrossAStopGoDownInOrderAfterTheStart) {
    boot(1);
    open_and_close();
    ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    std::vector<uint8_t> before = majors_at_bus();
    // Each sent once the one before is held, so that they are held in this order.
    Sent read = send(IRP_MJ_READ);
    ASSERT_EQ(returned(read), STATUS_PENDING);
    Sent write = send(IRP_MJ_WRITE);
    ASSERT_EQ(returned(write), STATUS_PENDING);
    Sent flush = send(IRP_MJ_FLUSH_BUFFERS);
    ASSERT_EQ(returned(flush), STATUS_PENDING);
    EXPECT_TRUE(still_held(read));
    EXPECT_EQ(majors_at_bus(), before);

    ASSERT_EQ(machine->start_board(0), STATUS_SUCCESS);
    EXPECT_EQ(final_status(read), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(final_status(write), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(final_status(flush), STATUS_INVALID_DEVICE_REQUEST);
    std::vector<uint8_t> after = majors_at_bus();
    ASSERT_EQ(after.size(), before.size() + 3);
    EXPECT_EQ(std::vector<uint8_t>(after.end() - 3, after.end()),
              (std::vector<uint8_t>{IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS}));
    EXPECT_TRUE(open_board(0).valid());
}

TEST_F(PnpTest, QueryRemoveReleasesWhatIsHeldAndRemovalFailsWhatComesAfter) {
    boot(1);
    open_and_close();
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Sent early = send(IRP_MJ_READ);
    ASSERT_EQ(returned(early), STATUS_PENDING);
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(final_status(early), STATUS_INVALID_DEVICE_REQUEST);  // went down the stack

    Sent late = send(IRP_MJ_WRITE);
    ASSERT_EQ(returned(late), STATUS_PENDING);
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(final_status(late), STATUS_DELETE_PENDING);
    auto majors = majors_at_bus();
    EXPECT_EQ(std::count(majors.begin(), majors.end(), IRP_MJ_WRITE), 0);
    EXPECT_FALSE(io().device_exists("\\Device\\kx7350"));
    EXPECT_EQ(function()->AttachedDevice, nullptr);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

TEST_F(PnpTest, ShutdownCancelsItsOwnFileObjectsHeldRequestsAndItself) {
    boot(1);
    open_and_close();
    ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    // An empty hold queue: only the shutdown itself is cancelled.
    FILE_OBJECT mine{};
    FILE_OBJECT other{};
    EXPECT_EQ(final_status(send(IRP_MJ_SHUTDOWN, &mine)), STATUS_CANCELLED);

    Sent read = send(IRP_MJ_READ, &mine);
    ASSERT_EQ(returned(read), STATUS_PENDING);
    Sent write = send(IRP_MJ_WRITE, &other);
    ASSERT_EQ(returned(write), STATUS_PENDING);
    Sent flush = send(IRP_MJ_FLUSH_BUFFERS, &mine);
    ASSERT_EQ(returned(flush), STATUS_PENDING);
    Sent shutdown = send(IRP_MJ_SHUTDOWN, &mine);
    EXPECT_EQ(returned(shutdown), STATUS_CANCELLED);
    EXPECT_EQ(final_status(shutdown), STATUS_CANCELLED);
    EXPECT_EQ(final_status(read), STATUS_CANCELLED);
    EXPECT_EQ(final_status(flush), STATUS_CANCELLED);
    EXPECT_TRUE(still_held(write));

    ASSERT_EQ(machine->start_board(0), STATUS_SUCCESS);
    EXPECT_EQ(final_status(write), STATUS_INVALID_DEVICE_REQUEST);
    auto majors = majors_at_bus();
    EXPECT_EQ(std::count(majors.begin(), majors.end(), IRP_MJ_SHUTDOWN), 0);  // never passed down
    EXPECT_EQ(std::count(majors.begin(), majors.end(), IRP_MJ_READ), 0);
}

TEST_F(PnpTest, CancelledRequestLeavesTheOthersInTheirOrder) {
    boot(1);
    open_and_close();
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Sent read = send(IRP_MJ_READ);
    ASSERT_EQ(returned(read), STATUS_PENDING);
    Sent write = send(IRP_MJ_WRITE);
    ASSERT_EQ(returned(write), STATUS_PENDING);
    Sent flush = send(IRP_MJ_FLUSH_BUFFERS);
    ASSERT_EQ(returned(flush), STATUS_PENDING);
    EXPECT_TRUE(io().cancel_request(write.irp));
    EXPECT_EQ(final_status(write), STATUS_CANCELLED);
    EXPECT_TRUE(still_held(read));

    // The cancel-stop releases the rest down the stack, in order.
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(final_status(read), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(final_status(flush), STATUS_INVALID_DEVICE_REQUEST);
    auto majors = majors_at_bus();
    ASSERT_GE(majors.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(majors.end() - 2, majors.end()), (std::vector<uint8_t>{IRP_MJ_READ, IRP_MJ_FLUSH_BUFFERS}));
}

TEST_F(PnpTest, CleanupIsPassedDownWhileRequestsAreHeld) {
    boot(1);
    open_and_close();
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Sent cleanup = send(IRP_MJ_CLEANUP);
    EXPECT_EQ(returned(cleanup), STATUS_SUCCESS);  // the bus driver's answer, not held
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
}

TEST_F(PnpTest, TwoQueryStopsInARowBothPass) {
    boot(1);
    open_and_close();
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(open_board(0).valid());
}

TEST_F(PnpTest, CancelStopWaitsForALowerDriverThatCompletesLaterThenReleases) {
    boot(1);
    open_and_close();
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    Sent read = send(IRP_MJ_READ);
    ASSERT_EQ(returned(read), STATUS_PENDING);
    // The bus driver answers requests it does not handle with the status they carry.
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_QUERY_DEVICE_TEXT), STATUS_NOT_SUPPORTED);
    platform::PciBusDriver::Behaviour later;
    later.complete_later = true;
    io().bus_driver()->set_behaviour(function(), later);
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(final_status(read), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(count_of(log(), "kx7350_pnp PNP IRP default, minor 0xC\r\n"), 1u);
}

TEST_F(PnpTest, QueryStopOfABoardThatNeverStartedHoldsNothing) {
    MachineConfig config;
    config.boards.resize(1);
    build(config);
    io().bus_driver()->enumerate();
    platform::PciBusDriver::Behaviour no_interrupt;
    no_interrupt.omit_interrupt = true;
    io().bus_driver()->set_behaviour(function(), no_interrupt);
    ASSERT_EQ(machine->load_driver(), STATUS_SUCCESS);  // attached, its start failed
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(returned(send(IRP_MJ_READ)), STATUS_INVALID_DEVICE_REQUEST);
}

// Requests that arrive while a cancel-stop releases the hold: each one either is held and then
// released, or goes straight down; none is left in the queue once the release is over.
TEST_F(PnpTest, RequestsRacingTheReleaseOfTheHoldAreNeverLeftBehind) {
    boot(1);
    open_and_close();
    constexpr int kRounds = 300;
    constexpr int kRacers = 4;
    int left_behind = 0;
    for (int round = 0; round < kRounds && left_behind == 0; ++round) {
        ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        std::vector<Sent> racers;
        for (int i = 0; i < kRacers; ++i) racers.push_back(send(IRP_MJ_READ));
        ASSERT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
        for (const Sent& sent : racers) {
            if (sent.status.wait_for(kDeadline) != std::future_status::ready) {
                ++left_behind;
                continue;
            }
            EXPECT_EQ(sent.status.get(), STATUS_INVALID_DEVICE_REQUEST);
        }
    }
    EXPECT_EQ(left_behind, 0) << "requests stayed held after the hold was released";
    // Whatever was left behind goes down with the next release, so that the test ends.
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(io().send_pnp(function(), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
}

TEST_F(PnpTest, CapabilitiesAndSurpriseRemovalGoDownUnchanged) {
    boot(1);
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_QUERY_CAPABILITIES), STATUS_SUCCESS);
    platform::PciBusDriver::Behaviour refuse;
    refuse.capabilities_status = STATUS_DEVICE_NOT_READY;
    io().bus_driver()->set_behaviour(function(), refuse);
    EXPECT_EQ(io().send_pnp(function(), IRP_MN_QUERY_CAPABILITIES), STATUS_DEVICE_NOT_READY);

    io().surprise_remove(function());
    std::string text = log();
    EXPECT_EQ(count_of(text, "kx7350_pnp PNP IRP default, minor 0x17\r\n"), 1u);
    // The removal that follows does the stopping.
    EXPECT_EQ(count_of(text, "kx7350_hw_stop above IoDisconnectInterrupt()\r\n"), 1u);
    EXPECT_FALSE(io().device_exists("\\Device\\kx7350"));
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

}  // namespace
}  // namespace shell_test
