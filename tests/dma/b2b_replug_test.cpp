// Board-to-board copies after Plug and Play has moved boards between slots: a board whose peer
// was removed must not take the board that now sits in the peer's old slot for its peer.
#include <string>

#include "b2b_fixture.h"
#include "tests/support/waits.h"

namespace b2b_test {
namespace {

using shell_test::count_of;

// No queue gives up by itself within a test.
constexpr uint32_t kReplugQueueTimeoutMs = 60000;

enum class Leaves { full_reset, stop };

struct ReplugCase {
    const char* name;
    Leaves what;  // what the board with the stale peer goes through
};

class ReplugTest : public B2bTest, public testing::WithParamInterface<ReplugCase> {
protected:
    // Two dual boards: bus functions 0 and 1 are one pair, 2 and 3 the other, in slots 0 to 3.
    // Function 1 (slot 1) and function 2 (slot 2) are removed; function 2 comes back into slot 1,
    // the lowest free one, and pairs again with function 3 (slot 3). Slot 0 lost its peer.
    void boot_replugged() {
        MachineConfig config;
        for (int pair = 0; pair < 2; ++pair) {
            config.boards.push_back(BoardConfig{.window_mb = 64, .dual = true});
            config.boards.push_back(BoardConfig{.window_mb = 64});
        }
        config.parameters["DMAInTimeout"] = platform::RegistryValue::dword(kReplugQueueTimeoutMs);
        config.parameters["DMAOutTimeout"] = platform::RegistryValue::dword(kReplugQueueTimeoutMs);
        boot(4, std::move(config));
        ASSERT_EQ(machine->remove_board(1), STATUS_SUCCESS);
        ASSERT_EQ(machine->remove_board(2), STATUS_SUCCESS);
        ASSERT_EQ(io().add_and_start(board_functions()[2]), STATUS_SUCCESS);
        ASSERT_EQ(board_record(2)->per_device_index, 1u);
        ASSERT_EQ(board_record(3)->per_device_index, 3u);
        // Slots 0 to 3 hold bus functions 0, 2, -, 3; the handles and buffers below go by slot.
        boards = 4;
        for (unsigned slot = 0; slot < 4; ++slot) handles.push_back(slot == 2 ? Handle{} : open_board(slot));
        set_mask(0x1111111111111111ull | 0xFull << 20);
    }
    Client client_of(std::initializer_list<unsigned> slots) {
        Client c{&machine->create_process(), std::vector<Handle>(4)};
        for (const unsigned slot : slots) {
            c.handles[slot] = kx7350_test::open_board(*c.process, slot);
            EXPECT_TRUE(c.handles[slot].valid());
        }
        return c;
    }
};

// The peer table shows slot 0 without a peer. A copy from slot 3 into slot 1 has its halves
// queued: the destination has sent go, the source's unload queue stands still. The board in slot
// 0, whose own peer is gone, is reset or stopped. The copy between the other two boards is none
// of its business: it lands, both of its events end as successes, and its flags are left to it.
TEST_P(ReplugTest, ABoardWhosePeerWasRemovedLeavesTheCopiesOfTheBoardInItsOldSlot) {
    const ReplugCase& c = GetParam();
    boot_replugged();
    Kx7350_dr_peers peers{};
    ASSERT_EQ(request(handles[0], KX7350_DR_IOCTL_PEERS_GET, &peers), STATUS_SUCCESS);
    const int32_t peer_of[4] = {-1, 3, -1, 1};
    for (unsigned slot = 0; slot < 4; ++slot) EXPECT_EQ(peers.peer[slot], peer_of[slot]) << "slot " << slot;

    const Client a = client_of({1, 3});
    const Xyz shape{64, 64, 4};
    const Buffer src = allocate(3, shape, 1, kShareAll, 2, &a);
    const Buffer dst = allocate(1, shape, 1, kShareAll, 2, &a);
    // Models: slot 3 is bus function 3, slot 1 bus function 2.
    platform::BoardModel& source_model = machine->board(3);
    platform::BoardModel& dest_model = machine->board(2);
    source_model.hang_queue(kUnloadQueue);
    const Kx7350_dr_buffer_board2board r = send(3, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, shape), &a);
    ASSERT_EQ(r.status, 0u);
    ASSERT_TRUE(kx7350_test::eventually([&] { return source_model.register_value(Scratch2) != 0; }))
        << "the destination's half sends go";

    if (c.what == Leaves::full_reset) {
        Kx7350_dr_hw_reset reset{};
        reset.full = 1;
        ASSERT_EQ(request(handles[0], KX7350_DR_IOCTL_HW_RESET, &reset), STATUS_SUCCESS);
        EXPECT_EQ(reset.status, 0u);
    } else {
        client->close(handles[0]);
        ASSERT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    }
    EXPECT_NE(source_model.register_value(Scratch2), 0u) << "the copy's go flag was cleared";

    source_model.release_queue(kUnloadQueue);
    for (const auto& [slot, id] : {std::pair{3u, r.event_id}, std::pair{1u, r.dest_event_id}}) {
        const Kx7350_dr_sync ended = sync(slot, id, &a);
        EXPECT_EQ(ended.events[0].occurred, 1u) << "slot " << slot;
        EXPECT_EQ(ended.status, 0u) << "slot " << slot;
    }
    EXPECT_TRUE(source_model.wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(dest_model.wait_idle(std::chrono::seconds(10)));
    for (platform::BoardModel* model : {&source_model, &dest_model}) {
        EXPECT_EQ(model->register_value(Scratch2), 0u);
        EXPECT_EQ(model->register_value(Scratch3), 0u);
    }
    EXPECT_EQ(count_of(log(), "resetting the other halves on board"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Board2Board, ReplugTest,
                         testing::Values(ReplugCase{"FullReset", Leaves::full_reset}, ReplugCase{"Stop", Leaves::stop}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace b2b_test
