// A board pulled out while a handle to it is open: the Plug and Play manager tells the driver at
// once (surprise removal) and removes the device only once its last handle is closed; until then
// the handle's requests, and its close, still find the board's records.
#include <chrono>
#include <future>
#include <string>

#include "core/records.h"
#include "tests/support/waits.h"
#include "tests/faults/board_client.h"
#include "tests/shell/shell_fixture.h"

namespace shell_test {
namespace {

using namespace std::chrono_literals;
using reliability::BoardClient;
using reliability::Shape;

constexpr auto kRemovalDeadline = 20s;
// How long a removal that must wait for the open handle is watched for not finishing.
constexpr auto kRemovalWatch = 200ms;

const Shape kBytes{0, 4096, 1, 1};

class SurpriseRemovalTest : public ShellTest {
protected:
    std::size_t first(std::string_view needle) const { return log().find(needle); }
};

TEST_F(SurpriseRemovalTest, HandleOpenAcrossTheRemovalKeepsItsBoardUntilItCloses) {
    boot(1);
    BoardClient c(*client, 0);
    ASSERT_TRUE(c.valid());
    const auto buffer = c.allocate(kBytes, 7);
    ASSERT_EQ(buffer.status, 0);

    DEVICE_OBJECT* function = board_functions()[0];
    std::future<void> removing = std::async(std::launch::async, [&] { io().surprise_remove(function); });
    ASSERT_TRUE(kx7350_test::eventually([&] { return log().find("PNP IRP default, minor 0x17") != std::string::npos; }));
    if (removing.wait_for(kRemovalWatch) == std::future_status::ready) {
        ADD_FAILURE() << "the board was removed while a handle to it was open";
        return;  // its records are gone: the handle is left to the machine
    }
    // The handle still works on its board.
    EXPECT_EQ(c.detach(buffer.buffer_id), 0);
    EXPECT_EQ(c.allocate(kBytes, 7).status, 0);
    c.close();
    ASSERT_EQ(removing.wait_for(kRemovalDeadline), std::future_status::ready);
    EXPECT_FALSE(io().device_exists("\\Device\\kx7350"));
    EXPECT_LT(first("kx7350_close ENTER"), first("IRP_MN_REMOVE_DEVICE"));
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

// The driver is unloaded while a client sleeps in a sync: its handle is closed by the unload, and
// the board goes once the sync has returned and the close has run, before the driver is unloaded.
TEST_F(SurpriseRemovalTest, UnloadWithAClientAsleepInTheDriverRemovesTheBoardAfterItsClose) {
    boot(1);
    per_device* pdev = board_record(0);
    BoardClient c(*client, 0);
    ASSERT_TRUE(c.valid());
    const auto buffer = c.allocate(kBytes, 7);
    ASSERT_EQ(buffer.status, 0);
    machine->board(0).hang_queue(0);
    const uint32_t host = client->alloc(kBytes.bytes());
    const auto load = c.load(BoardClient::whole(buffer.buffer_id, kBytes, host));
    ASSERT_EQ(load.status, 0u);
    std::future<Kx7350_dr_sync> syncing = std::async(std::launch::async, [&] { return c.sync({load.event_id}, 500); });
    ASSERT_TRUE(kx7350_test::blocked_on(&pdev->per_open[0].wait_event));

    machine->unload_driver();
    ASSERT_EQ(syncing.wait_for(kRemovalDeadline), std::future_status::ready);
    syncing.get();
    const std::size_t close = first("kx7350_close ENTER");
    ASSERT_NE(close, std::string::npos);
    EXPECT_LT(close, first("IRP_MN_REMOVE_DEVICE")) << "the board was removed under the sleeping request";
    EXPECT_LT(close, first("kx7350_unload ENTER")) << "the close ran in an unloaded driver";
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>());
}

}  // namespace
}  // namespace shell_test
