// What compaction and resize wait for: the queues going idle before anything moves (a hung queue
// fails, a slow one is waited for), pending renders retired by the wait itself, the fence words on
// the load and unload queues, and a render engine that never finishes a copy.
#include <algorithm>
#include <string>
#include <vector>

#include "../render/render_fixture.h"
#include "hwmem/hwmem_compact.h"
#include "hwmem/hwmem_purge.h"

namespace render_test {
namespace {

// A fence's wait on physical queue `waiting`: SyncReg on the render-work queue's counter (its
// Scratch register), GE some level.
bool is_fence_wait(uint64_t word, uint32_t render_work_queue) {
    return kx7350_command_opcode(word) == 3 && kx7350_command_cmp(word) == KX7350_SYNC_GE &&
           kx7350_command_reg(word) == DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * render_work_queue;
}

class CompactWaitTest : public RenderTest {
protected:
    // Busy stalls a thousand times shorter than asked: a wait that must run out takes milliseconds.
    void boot_fast() { boot_render(2, 0, 0.001); }

    // Only board-memory lines from here on: a wait's polls then cost little more than the stall.
    void only_board_memory_lines() {
        inspect([](per_device*) { kx7350_log_mask_set(uint64_t{0xF} << (4 * KX7350_MODULE_HWMEM)); });
    }

    int compact() {
        int status = -1;
        inspect([&](per_device* p) { status = kx7350_hwmem_compact(p, KX7350_PRIVATE_OPEN); });
        return status;
    }
    bool logged_since(std::size_t mark, const std::string& text) { return log().find(text, mark) != std::string::npos; }
    uint32_t producer(uint32_t q) {
        uint32_t at = 0;
        inspect([&](per_device* p) { at = p->cqueue[q].producer; });
        return at;
    }
    // The first words of the blocks committed to physical queue q from ring index `from` on.
    std::vector<uint64_t> first_words(uint32_t q, uint32_t from) {
        std::vector<uint64_t> words;
        inspect([&](per_device* p) {
            const cqueue& cq = p->cqueue[q];
            for (uint32_t i = from; i != cq.producer; i = (i + 2) & cq.ring_mask) {
                const uint64_t bus = cq.ring_kva[(i + 1) & cq.ring_mask] & ~uint64_t{1};
                words.push_back(cq.cmd_kva[(bus - cq.cmd_bus_address) / 8]);
            }
        });
        return words;
    }
    // How many blocks committed to physical queue q from ring index `from` on are fence waits.
    unsigned fence_waits(uint32_t q, uint32_t from) {
        const std::vector<uint64_t> words = first_words(q, from);
        return static_cast<unsigned>(
            std::count_if(words.begin(), words.end(), [&](uint64_t w) { return is_fence_wait(w, render_queue()); }));
    }
};

class FenceWords : public CompactWaitTest, public ::testing::WithParamInterface<uint8_t> {};

// Where render work has a queue of its own, the queue shared by loads and unloads gets the fence's
// wait word twice; where render work shares the load queue, only the unload queue gets it, once.
// Each waits for the level that the fence block's last word steps the render-work queue's counter
// to, past every event issued there before.
TEST_P(FenceWords, OnTheLoadAndUnloadQueues) {
    const uint8_t revision = GetParam();
    boot_render(revision);
    const uint32_t moving = buffer(owner);
    const uint32_t render = render_queue();
    Render r;
    r.buffer(0, moving);
    const Kx7350_dr_render earlier = send(r);
    ASSERT_EQ(earlier.status, 0u);
    EXPECT_EQ(sync(earlier.render_id, owner).status, 0u);
    const uint32_t q0 = producer(0), q2 = producer(2);
    uint32_t levels_before = 0;
    inspect([&](per_device* p) { levels_before = p->cqueue[render].scratch_level; });
    ASSERT_EQ(compact(), 0);
    EXPECT_EQ(address(moving), 0u) << "the buffer slid down to the bottom";
    EXPECT_EQ(fence_waits(0, q0), revision == 1 ? 0u : 2u);
    EXPECT_EQ(fence_waits(2, q2), revision == 1 ? 1u : 0u);
    const std::vector<uint64_t> waits = first_words(revision == 1 ? 2 : 0, revision == 1 ? q2 : q0);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(kx7350_command_value(waits.back()), levels_before + 1) << "the level the fence steps the counter to";
    ASSERT_TRUE(model().wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(model().register_value(DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * render), levels_before + 1);
    EXPECT_EQ(model().register_value(Scratch7), 2u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, FenceWords, ::testing::Values(uint8_t{1}, uint8_t{2}),
                         [](const auto& info) { return "Revision" + std::to_string(info.param); });

// A render pending on a queue that does not move fails the compaction at the first progress
// check: stale buffers are freed, nothing moves.
TEST_F(CompactWaitTest, IdleWaitOnAHungQueueFailsAndMovesNothing) {
    boot_fast();
    const uint32_t volume = buffer(owner), moving = buffer(owner), stale = buffer(owner);
    ASSERT_EQ(detach(owner, stale), 0);
    const uint32_t volume_at = address(volume), moving_at = address(moving);
    model().hang_queue(render_queue());
    Render r;
    r.buffer(0, volume);
    const Kx7350_dr_render sent = send(r);
    ASSERT_EQ(sent.status, 0u);

    only_board_memory_lines();
    const std::size_t mark = log().size();
    EXPECT_EQ(compact(), KX7350_DR_ERR_LIMIT);
    EXPECT_TRUE(logged_since(mark, "and still not idle. Failing compact.")) << log().substr(mark);
    EXPECT_FALSE(id_valid(stale)) << "stale buffers are freed first";
    EXPECT_EQ(address(volume), volume_at);
    EXPECT_EQ(address(moving), moving_at);
    EXPECT_EQ(render_count(volume), 1u);

    model().release_queue(render_queue());
    EXPECT_EQ(sync(sent.render_id, owner).status, 0u);
    EXPECT_EQ(render_count(volume), 0u);
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// A queue that keeps moving is waited for past the progress checks; the compaction then retires
// the render itself and completes.
TEST_F(CompactWaitTest, IdleWaitFollowsASlowQueueAndCompletes) {
    boot_render(2, 0, 0.01);
    const uint32_t volume = buffer(owner);
    Render r;
    r.buffer(0, volume);
    r.list.assign(400, 0);  // noop words: a long block that the slow board works through
    // Four seconds of work: enough to outlast what a loaded machine or a sanitizer makes of the
    // steps between the send and the compaction's first progress check.
    model().set_word_delay(std::chrono::milliseconds(10));
    const Kx7350_dr_render sent = send(r);
    ASSERT_EQ(sent.status, 0u);

    only_board_memory_lines();  // so that the slow block outlasts the first progress checks
    const std::size_t mark = log().size();
    EXPECT_EQ(compact(), 0);
    model().set_word_delay(std::chrono::microseconds(0));
    EXPECT_TRUE(logged_since(mark, "but queues progressing. Waiting some more.")) << log().substr(mark);
    EXPECT_EQ(render_count(volume), 0u) << "the wait retired the render";
    EXPECT_EQ(sync(sent.render_id, owner).status, 0u);
    ASSERT_TRUE(model().wait_idle(std::chrono::seconds(20)));
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// Fifteen renders pending on one buffer, a sixteenth refused: the compaction's own retirement
// counts down exactly fifteen, and the buffer moves with its bytes.
TEST_F(CompactWaitTest, SixteenthPendingRenderThenCompactionNothingWraps) {
    boot_render();
    const uint32_t volume = buffer(owner);
    const uint32_t volume_at = address(volume);
    uint32_t padded_bytes = 0;
    inspect([&](per_device* p) {
        const buffer_record* r = p->hwmem.buffer_info[volume & 0xFF].buffer_record;
        padded_bytes = (r->array_size_reg[0] + 1) * (r->array_size_reg[1] + 1) * (r->array_size_reg[2] + 1);
    });
    std::vector<uint8_t> data(padded_bytes);  // the bytes a move carries
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 1);
    ASSERT_TRUE(model().poke(volume_at, data.data(), data.size()));

    const std::vector<uint32_t> ids = renders_up_to_the_limit(volume);

    ASSERT_EQ(compact(), 0);
    EXPECT_EQ(render_count(volume), 0u);
    EXPECT_TRUE(id_valid(volume));
    EXPECT_EQ(address(volume), 0u);
    ASSERT_TRUE(model().wait_idle(std::chrono::seconds(20)));
    std::vector<uint8_t> seen(data.size());
    ASSERT_TRUE(model().peek(0, seen.data(), seen.size()));
    EXPECT_EQ(seen, data);
    for (uint32_t id : ids) EXPECT_EQ(sync(id, owner).status, 0u);
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// A render engine that never finishes a copy: the compaction's fence answers 2 after 20001 polls.
TEST_F(CompactWaitTest, HungRenderEngineFailsTheCompactionFence) {
    boot_fast();
    buffer(owner);  // alone at the top: it moves down
    model().set_render_hang(true);
    const std::size_t mark = log().size();
    EXPECT_EQ(compact(), KX7350_DR_ERR_LIMIT);
    EXPECT_TRUE(logged_since(mark, "Waited 20001ms and renders not complete. Failing compact.")) << log().substr(mark);
}

// The same for a resize: its fence answers 2 after 20001 polls, and the region the pending copy
// targets stays the driver's own, so nothing reclaims or hands it out, until the next full reset
// gives it back. The client's buffer keeps its place and bytes throughout.
TEST_F(CompactWaitTest, HungRenderEngineFailsTheResizeAndItsCopysTargetIsHeldUntilAReset) {
    boot_fast();
    const Kx7350_dr_buffer_attach cube = alloc(owner, descriptor(2, 0, 32, 32, 8), 8);
    ASSERT_EQ(cube.status, 0);
    const uint32_t cube_at = address(cube.buffer_id);
    std::vector<uint8_t> data(32 * 32 * 8);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + (i >> 10));
    ASSERT_TRUE(model().poke(cube_at, data.data(), data.size()));
    model().set_render_hang(true);

    const std::size_t mark = log().size();
    Kx7350_dr_buffer_attach resize = kx7350_test::buffer_resize_record(cube.buffer_id, descriptor(2, 0, 64, 32, 8), 8);
    ASSERT_EQ(request(owner.handle, KX7350_DR_IOCTL_BUFFER_RESIZE, &resize, owner.process), STATUS_SUCCESS);
    EXPECT_EQ(resize.status, KX7350_DR_ERR_LIMIT);
    EXPECT_EQ(resize.buffer_id, cube.buffer_id);
    EXPECT_TRUE(logged_since(mark, "Waited 20001ms and copy not complete, failing.")) << log().substr(mark);
    EXPECT_EQ(address(cube.buffer_id), cube_at);
    const std::vector<uint32_t> held = driver_held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0], cube_at);

    // What the allocator reclaims leaves the held region alone, and compaction would not move it.
    inspect([&](per_device* p) {
        int32_t freed = 0;
        kx7350_hwmem_free_some_buffers(p, KX7350_PRIVATE_OPEN, 512, &freed);
        hwmem_test::expect_consistent(p);
        for (const buffer_info& slot : p->hwmem.buffer_info)
            if (slot.in_use && slot.per_open_index == KX7350_PRIVATE_OPEN) {
                EXPECT_EQ(kx7350_hwmem_get(slot.buffer_record, KX7350_HWMEM_CAN_COMPACT), 0u);
            }
    });
    EXPECT_EQ(driver_held(), held);

    full_reset(open_board(0));
    EXPECT_TRUE(driver_held().empty());
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
    EXPECT_TRUE(id_valid(cube.buffer_id));
    EXPECT_EQ(address(cube.buffer_id), cube_at);
    std::vector<uint8_t> seen(data.size());
    ASSERT_TRUE(model().peek(cube_at, seen.data(), seen.size()));
    EXPECT_EQ(seen, data);
}

// A queue that has not reached the fence's wait holds nothing up and is not hung: the resize
// completes with the bytes in place once its copy is confirmed, no reset comes, and once the queue
// runs again a load queued behind the wait completes.
TEST_F(CompactWaitTest, AQueueThatHasNotReachedTheFencesWaitHoldsUpNothingAndIsNotReset) {
    boot_fast();
    const Kx7350_dr_buffer_attach cube = alloc(owner, descriptor(2, 0, 32, 32, 8), 8);
    ASSERT_EQ(cube.status, 0);
    std::vector<uint8_t> data(32 * 32 * 8);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + (i >> 9));
    ASSERT_TRUE(model().poke(address(cube.buffer_id), data.data(), data.size()));
    model().hang_queue(0);  // the queue of loads and unloads, which gets the fence's wait

    const std::size_t mark = log().size();
    EXPECT_EQ(kx7350_test::resize(owner, cube.buffer_id, descriptor(2, 0, 64, 32, 8), 8).status, 0);
    const uint32_t at = address(cube.buffer_id);
    for (uint32_t z = 0; z < 8; ++z) {
        std::vector<uint8_t> plane(64 * 32);
        ASSERT_TRUE(model().peek(at + z * plane.size(), plane.data(), plane.size()));
        for (uint32_t y = 0; y < 32; ++y)
            EXPECT_TRUE(std::equal(data.begin() + (z * 32 + y) * 32, data.begin() + (z * 32 + y + 1) * 32,
                                   plane.begin() + y * 64))
                << "row " << y << " of plane " << z;
    }
    const uint32_t host = owner.process->alloc(4096);
    const Kx7350_dr_buffer_load load = kx7350_test::ask(
        owner, KX7350_DR_IOCTL_BUFFER_LOAD,
        kx7350_test::transfer_record(cube.buffer_id, {0, 0, 0}, {64, 32, 1}, host, {64, 32, 1}, {0, 0, 0}));
    ASSERT_EQ(load.status, 0u);
    model().release_queue(0);
    EXPECT_EQ(sync(load.event_id, owner).status, 0u) << "the queue runs again";
    EXPECT_FALSE(logged_since(mark, "esetting the hardware")) << log().substr(mark);
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

}  // namespace
}  // namespace render_test
