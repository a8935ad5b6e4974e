// A board-to-board copy refuses a damaged buffer at either end (4) before anything is queued on
// either board. The damage is made as it happens in service: a compaction whose copies a hung
// render engine never finishes.
#include "../dma/b2b_fixture.h"
#include "hwmem/hwmem_compact.h"

namespace b2b_test {
namespace {

class DamagedCopyTest : public B2bTest {
protected:
    // The dual board of the fixture with busy stalls a thousand times shorter: a fence that runs
    // out takes milliseconds.
    void SetUp() override {
        MachineConfig config;
        config.stall_scale = 0.001;
        config.boards.push_back(BoardConfig{.memory_mb = 128, .window_mb = 64, .dual = true});
        config.boards.push_back(BoardConfig{.memory_mb = 128, .window_mb = 64});
        boards = 2;
        boot(boards, std::move(config));
        for (unsigned b = 0; b < boards; ++b) {
            handles.push_back(open_board(b));
            ASSERT_TRUE(handles.back().valid());
        }
    }
    // A buffer of `c` on board b that a compaction moved down past a freed neighbour while the
    // render engine hung: its move is not confirmed.
    Buffer damaged(unsigned b, const Client& c) {
        const Client neighbour = new_client();
        const Buffer moved = allocate(b, {64, 64, 8}, 1, kShareAll, 2, &c);
        allocate(b, {64, 64, 8}, 1, kShareAll, 2, &neighbour);
        neighbour.process->close(neighbour.handles[0]);
        neighbour.process->close(neighbour.handles[1]);
        const uint64_t was_at = address_of(moved);
        machine->board(b).set_render_hang(true);
        EXPECT_EQ(with_board(b, [](per_device* d) { return kx7350_hwmem_compact(d, KX7350_PRIVATE_OPEN); }),
                  KX7350_DR_ERR_LIMIT);
        EXPECT_LT(address_of(moved), was_at);
        return moved;
    }
};

TEST_F(DamagedCopyTest, ADamagedSourceOrDestinationIsRefusedBeforeAnythingIsQueued) {
    const Client a = new_client();
    const Xyz cube{64, 64, 8};
    // 4 MB each, placed at the bottom of their boards: the compactions leave them where they are.
    const Buffer sound_source = allocate(0, {256, 256, 64}, 1, kShareAll, 2, &a);
    const Buffer sound_destination = allocate(1, {256, 256, 64}, 1, kShareAll, 2, &a);
    const Buffer damaged_source = damaged(0, a);
    const Buffer damaged_destination = damaged(1, a);
    ASSERT_EQ(address_of(sound_source), 0u);
    ASSERT_EQ(address_of(sound_destination), 0u);

    const std::vector<uint32_t> before = producers();
    const Kx7350_dr_buffer_board2board from_damaged =
        send(0, copy_record(damaged_source, {0, 0, 0}, sound_destination, {0, 0, 0}, cube), &a);
    EXPECT_EQ(from_damaged.status, 4u);
    const Kx7350_dr_buffer_board2board into_damaged =
        send(0, copy_record(sound_source, {0, 0, 0}, damaged_destination, {0, 0, 0}, cube), &a);
    EXPECT_EQ(into_damaged.status, 4u);
    EXPECT_EQ(producers(), before) << "neither board's queues moved";
    expect_flags_clear();
}

}  // namespace
}  // namespace b2b_test
