// The sleeping-client diagnostics through a client's handle: sync sleepers of several boards
// listed oldest first (at most 105), and wake-ups by open and board.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "diag_fixture.h"

namespace {

using namespace debug_test;
using platform::RegistryValue;

constexpr uint32_t kBoards = 8;       // seven with sleepers, the last one for the diagnostics
constexpr uint32_t kSleepers = 7 * KX7350_MAX_OPENS;  // 112: more than a listing holds

class Sleepers : public DiagTest {
protected:
    // Opens on the driver-wide sleeper list.
    unsigned asleep() {
        platform::Machine::KernelThread thread(*machine);
        return listed(kx7350_host()->per_host_mutex, kx7350_host()->sync_sleeper_list);
    }
    // Holds board b's load queue until its Scratch3 reaches 1; the held event.
    uint32_t held_event(unsigned b) {
        platform::Process::Scope scope(*client);
        return kx7350_test::issue_block(board_record(b), KX7350_PRIVATE_OPEN, 0, {hold_until(1)});
    }
    void release(unsigned b) {
        platform::Machine::KernelThread thread(*machine);
        kx7350_register_write32(board_record(b), Scratch3, 1);
    }
    Kx7350_diag_sync_wakeup wake(uint16_t who, uint16_t board) {
        return ask(first(), KX7350_DR_IOCTL_DIAG_CLIENT_WAKEUP, Kx7350_diag_sync_wakeup{0xDEAD, who, board});
    }
    Kx7350_diag_sync_sleeping listing() {
        Kx7350_diag_sync_sleeping record{};
        record.status = 0xDEAD;
        record.count = 0xDEAD;
        for (Kx7350_diag_sleeper& entry : record.sleeper) entry = {0x7777, 0x77, 0x77};
        return ask(first(), KX7350_DR_IOCTL_DIAG_CLIENTS_ASLEEP, record);
    }

    // A client of its own sleeping in the sync request on one event.
    struct Sleeper {
        Sleeper(Sleepers& test, unsigned board, uint32_t event) {
            open = test.open_client(board);
            thread = std::thread([this, event] {
                record = kx7350_test::sync(open, {event}, -1);
            });
        }
        ~Sleeper() {
            if (thread.joinable()) thread.join();
        }
        Open open{};
        Kx7350_dr_sync record{};
        std::thread thread;
    };
};

TEST_F(Sleepers, TheOldest105SleepersOfEveryBoardAreListedAndWakeUpsFindTheirClient) {
    MachineConfig config;
    kx7350_test::set_class_timeouts(config.parameters, 600000);  // no hang is declared meanwhile
    boot(kBoards, std::move(config));
    handle = open_board(kBoards - 1);
    ASSERT_TRUE(handle.valid());

    Kx7350_diag_sync_sleeping none = listing();
    EXPECT_EQ(none.status, 0u);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.sleeper[0].client, 0x7777u);

    std::vector<uint32_t> events;
    for (unsigned b = 0; b + 1 < kBoards; ++b) events.push_back(held_event(b));
    // Sleepers lie down one after the other: board by board, each board's opens in slot order.
    std::vector<std::unique_ptr<Sleeper>> sleepers;
    for (uint32_t k = 0; k < kSleepers; ++k) {
        const unsigned b = k / KX7350_MAX_OPENS;
        sleepers.push_back(std::make_unique<Sleeper>(*this, b, events[b]));
        ASSERT_TRUE(eventually([&] { return asleep() == k + 1; })) << "sleeper " << k;
    }

    const Kx7350_diag_sync_sleeping full = listing();
    EXPECT_EQ(full.status, 0u);
    ASSERT_EQ(full.count, KX7350_DIAG_SLEEPERS_MAX);
    for (uint32_t k = 0; k < KX7350_DIAG_SLEEPERS_MAX; ++k) {
        EXPECT_EQ(full.sleeper[k].board, k / KX7350_MAX_OPENS) << "entry " << k;
        EXPECT_EQ(full.sleeper[k].client, k % KX7350_MAX_OPENS) << "entry " << k;
        EXPECT_EQ(full.sleeper[k].events, 1u) << "entry " << k;
    }

    // The oldest is woken; its event is pending, so it sleeps again and stays on the list.
    EXPECT_EQ(wake(KX7350_DIAG_WAKEUP_ANY, KX7350_DIAG_WAKEUP_ANY).status, 0u);
    EXPECT_EQ(count_of(log(), "Waking up client 0 by request."), 1u);
    ASSERT_TRUE(eventually([&] { return count_of(log(), "woke up but wake up criteria was not met") == 1; }));
    EXPECT_EQ(asleep(), kSleepers);
    EXPECT_EQ(listing().sleeper[0].board, 0u);

    EXPECT_EQ(wake(5, 3).status, 0u);
    EXPECT_EQ(count_of(log(), "Waking up client 5 by request."), 1u);
    struct Row {
        uint16_t client, board;
    };
    const Row nobody[] = {{16, KX7350_DIAG_WAKEUP_ANY}, {KX7350_DIAG_WAKEUP_ANY, 8}, {KX7350_DIAG_WAKEUP_ANY, 7},
                          {0x100, 0}};
    for (const Row& row : nobody) {
        const Kx7350_diag_sync_wakeup got = wake(row.client, row.board);
        EXPECT_EQ(got.status, static_cast<uint32_t>(KX7350_DR_ERR_FAILED));
        EXPECT_EQ(got.client, row.client);
        EXPECT_EQ(got.board, row.board);
    }
    EXPECT_EQ(count_of(log(), "Waking up client"), 2u);

    for (unsigned b = 0; b + 1 < kBoards; ++b) release(b);
    for (auto& sleeper : sleepers) {
        sleeper->thread.join();
        EXPECT_EQ(sleeper->record.status, 0u);
        EXPECT_EQ(sleeper->record.wait_status, static_cast<uint32_t>(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
    }
    EXPECT_EQ(listing().count, 0u);
}

TEST_F(Sleepers, BothRequestsWorkThroughAFailedBoard) {
    boot_with(1);
    fail_board(0);
    const Kx7350_diag_sync_sleeping got = listing();
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(wake(KX7350_DIAG_WAKEUP_ANY, KX7350_DIAG_WAKEUP_ANY).status, static_cast<uint32_t>(KX7350_DR_ERR_FAILED));
}

}  // namespace
