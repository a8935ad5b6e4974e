// The order of a resize's refusals while a board-to-board copy into the board is between its
// entry and exit: what no retry can change is refused as such, and only what the copy's end
// makes possible is refused for a retry.
#include <thread>

#include "../dma/b2b_fixture.h"

namespace b2b_test {
namespace {


class ResizeOrderTest : public B2bTest {
protected:
    Kx7350_dr_buffer_attach resize(const Client& c, const Buffer& b, int32_t dimension, Xyz extents) {
        return kx7350_test::resize(open_of(b.board, &c), b.id, kx7350_test::array_descriptor(extents, 1, dimension),
                                   kShareAll | KX7350_PERMISSION_RESIZE);
    }
};

TEST_F(ResizeOrderTest, WhileACopySleepsOnlyAThreeDimensionalReshapeIsRefusedForARetry) {
    start(64, 256, false, 30000);
    set_mask(0x1111111111111111ull | kQueueSleepLines);
    const Client a = new_client();
    const Client owner = new_client();
    const Client filler = new_client();
    const Xyz cube{300, 300, 300};
    const Buffer src = allocate(0, cube, 1, kShareAll, 2, &a);
    const Buffer dst = allocate(1, cube, 1, kShareAll, 2, &a);
    const Buffer flat = allocate(1, {64, 64, 1}, 1, kShareAll, 1, &owner);
    const Buffer volume = allocate(1, {64, 64, 8}, 1, kShareAll, 2, &owner);

    // The source's unload queue stands still, nearly full, and the copy sleeps for room in it.
    machine->board(0).hang_queue(kUnloadQueue);
    unloads(0, filler, 13, 128);
    Kx7350_dr_buffer_board2board copy{};
    std::thread copying([&] { copy = send(0, copy_record(src, {0, 0, 0}, dst, {0, 0, 0}, cube), &a); });
    ASSERT_TRUE(log_reaches("Command queue 2 full, going to sleep", 1));

    const struct {
        const char* what;
        const Buffer* buffer;
        int32_t dimension;
        Xyz extents;
        int32_t status;
    } cases[] = {
        {"a two-dimensional buffer reshaped", &flat, 1, {128, 64, 1}, KX7350_DR_ERR_RANGE},
        {"a two-dimensional buffer made three-dimensional", &flat, 2, {64, 64, 8}, KX7350_DR_ERR_RANGE},
        {"a three-dimensional buffer made two-dimensional", &volume, 1, {64, 64, 1}, KX7350_DR_ERR_RANGE},
        {"a three-dimensional buffer reshaped", &volume, 2, {128, 64, 8}, KX7350_DR_ERR_EVENT_BUSY},
        {"only the rights of a two-dimensional buffer", &flat, 1, {64, 64, 1}, 0},
    };
    for (const auto& c : cases) {
        const uint64_t at = address_of(*c.buffer);
        EXPECT_EQ(resize(owner, *c.buffer, c.dimension, c.extents).status, c.status) << c.what;
        EXPECT_EQ(address_of(*c.buffer), at) << c.what;
    }

    machine->board(0).release_queue(kUnloadQueue);
    copying.join();
    ASSERT_EQ(copy.status, 0u);
    EXPECT_EQ(sync(0, copy.event_id, &a).events[0].occurred, 1u);
    EXPECT_EQ(sync(1, copy.dest_event_id, &a).events[0].occurred, 1u);
    EXPECT_EQ(resize(owner, volume, 2, {128, 64, 8}).status, 0) << "the retry after the copy";
}

}  // namespace
}  // namespace b2b_test
