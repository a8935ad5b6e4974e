// The render request through clients: the block it queues, its limits, its refusals and the
// rights it asks for.
#include <tuple>

#include "hwmem/hwmem_addressing.h"
#include "render_fixture.h"

namespace render_test {
namespace {

constexpr uint64_t kNoop = 0;
constexpr uint64_t kScratch7Reset = 0x4000000000001248ull;
constexpr uint64_t kTableLoad = 0x4000000000011990ull;
constexpr uint32_t kShared = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;
constexpr uint64_t kIncrState = 0x6000000000001700ull;  // IncrReg 0x700 by 1

// Packs a register-load word: 4 in the top nibble, the mask from bit 12 and the register in the
// low bits, so load_reg(0x6B0, 1) is 0x40000000000016B0.
uint64_t load_reg(uint32_t reg, uint64_t mask) { return uint64_t{0x4} << 60 | mask << 12 | reg; }
// Splits n across both halves: its high 16 bits join 0x30000000 in the upper half and its low 16
// bits sit above 0x4248, so scratch7_ge(1) is 0x3000000000014248.
uint64_t scratch7_ge(uint32_t n) { return uint64_t{0x30000000 | (n >> 16)} << 32 | ((n << 16) | 0x4248u); }

// ---- The golden block ----

class GoldenBlock : public RenderTest, public ::testing::WithParamInterface<std::tuple<uint8_t, uint32_t>> {};

TEST_P(GoldenBlock, WordsFollowTheLayout) {
    const auto [revision, queue_sync] = GetParam();
    boot_render(revision, queue_sync);
    // With queues 0 to 2 stopped, the render stays pending, so the render counts can be read
    // before its completion.
    for (unsigned q = 0; q < 3; ++q) model().hang_queue(q);
    const uint32_t volume = buffer(owner), image = buffer(owner), depth = buffer(owner);
    // Table 0 loads 4096 entries: its buffer holds that many elements.
    const uint32_t t0 = alloc(owner, descriptor(1, 0, 64, 64)).buffer_id, t3 = buffer(owner), t5 = buffer(owner);
    // Two driver-queued events give the render something to wait on; their scratch levels feed the
    // expected wait words.
    const uint32_t load = driver_event(KX7350_EVENT_ID_LOAD_TAG);
    const uint32_t unload = driver_event(KX7350_EVENT_ID_UNLOAD_TAG);

    Render r;
    r.buffer(0, volume);
    r.buffer(1, image);
    // Naming the same buffer at two positions counts it twice, as checked further down.
    r.buffer(2, image);  // the same buffer as Image0
    r.buffer(3, depth);
    r.buffer(4, depth, 8, 8);
    r.record.written[0] = 1;
    // Each table's entry count appears in its load word less one: 4096 gives 4095, 1 gives 0 and
    // 256 gives 255.
    r.lut(0, t0, 7, 4096);
    r.lut(3, t3, 7, 1);
    r.lut(5, t5, 9, 256);
    r.record.lut_load_id = load;
    r.record.load_id = load;
    r.record.unload_id = unload;
    // The state list and the render list are copied into the block word for word.
    r.state = {load_reg(0x6B0, 1), 0x10};
    r.list = {kNoop, kIncrState, load_reg(0x6B8, 1), 0x00230023};
    const Kx7350_dr_render out = send(r);
    ASSERT_EQ(out.status, 0u);
    EXPECT_EQ(out.render_id & 0xC0000000, KX7350_EVENT_ID_RENDER_TAG);

    const uint32_t q = render_queue();
    // On revision 1 the render class shares queue 0 with loads, and the expected block then leaves
    // out both load waits.
    const bool shares_load_queue = q == pdev->queue_map[0];
    EXPECT_EQ(shares_load_queue, revision < 2);
    std::vector<uint64_t> expected;
    const uint64_t load_wait = kx7350_command_wait(pdev->queue_map[0], KX7350_SYNC_GE, level_of(load));
    const uint64_t unload_wait = kx7350_command_wait(pdev->queue_map[2], KX7350_SYNC_GE, level_of(unload));
    if (!shares_load_queue) expected.push_back(load_wait);
    expected.insert(expected.end(), {kScratch7Reset, 0});
    // Each row holds the table index, its buffer and its entry count less one; table 3 with one
    // entry yields a third word of 0x4F300000.
    const uint32_t tables[3][3] = {{0, t0, 4095}, {3, t3, 0}, {5, t5, 255}};
    uint32_t k = 0;
    for (const auto& t : tables) {
        // k is raised before use, so the three table loads are followed by waits for 1, 2 and 3.
        expected.insert(expected.end(), {kTableLoad, address(t[1]), 0x4F000000u | t[0] << 20 | t[2], scratch7_ge(++k)});
    }
    // First registers of the five positions; each gets a six-word load (mask 0x3F) filled with the
    // values the driver's own addressing routine builds for that buffer and range.
    const uint32_t firsts[5] = {0x560, 0x5F0, 0x620, 0x590, 0x5C0};
    for (uint32_t j = 0; j < 5; ++j) {
        expected.push_back(load_reg(firsts[j], 0x3F));
        array_registers regs{};
        inspect([&](per_device* p) {
            EXPECT_EQ(kx7350_build_addressing_mode(p, 0, &regs, p->hwmem.buffer_info[r.set.buffers[j].buffer_id & 0xFF].buffer_record,
                                                   &r.set.buffers[j].range, 0, 1, 0, 0),
                      0);
        });
        expected.insert(expected.end(), regs.value, regs.value + 6);
    }
    expected.insert(expected.end(), r.state.begin(), r.state.end());
    if (!shares_load_queue) expected.push_back(load_wait);
    expected.push_back(unload_wait);
    // With QueueSync set, five prologue words precede the render list and three epilogue words
    // follow it.
    if (queue_sync) expected.insert(expected.end(), render_prologue, render_prologue + 5);
    expected.insert(expected.end(), r.list.begin(), r.list.end());
    if (queue_sync) expected.insert(expected.end(), queue_sync_epilogue, queue_sync_epilogue + 3);
    // Every block ends with the queue's event increment and then the Return.
    expected.push_back(kx7350_command_event_increment(q));
    expected.push_back(KX7350_CMD_RETURN_WORD);
    EXPECT_EQ(last_block(), expected);

    // Set buffers and table buffers are counted while the render is pending; image twice.
    EXPECT_EQ(render_count(volume), 1u);
    EXPECT_EQ(render_count(image), 2u);
    EXPECT_EQ(render_count(t3), 1u);
    // Releasing the queues lets the render finish, and each count, the twice-named image included,
    // drops back to zero.
    for (unsigned qq = 0; qq < 3; ++qq) model().release_queue(qq);
    EXPECT_EQ(sync(out.render_id, owner).status, 0u);
    for (uint32_t id : {volume, image, depth, t0, t3, t5}) EXPECT_EQ(render_count(id), 0u);
}

// Crosses both revisions with QueueSync off and on, naming each case like Revision1QueueSync0.
INSTANTIATE_TEST_SUITE_P(Boards, GoldenBlock,
                         ::testing::Combine(::testing::Values(uint8_t{1}, uint8_t{2}), ::testing::Values(0u, 1u)),
                         [](const auto& info) {
                             return "Revision" + std::to_string(std::get<0>(info.param)) + "QueueSync" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- End to end ----

using RenderRequest = RenderTest;


TEST_F(RenderRequest, VolumeCopiedIntoImageByASecondOpen) {
    boot_render();
    const Open second = open_client();
    const Kx7350_dr_buffer_attach v = alloc(owner, descriptor(1, 0, 16, 16), kShared);
    const Kx7350_dr_buffer_attach i0 = alloc(owner, descriptor(1, 0, 16, 16), kShared);
    ASSERT_EQ(v.status, 0);
    ASSERT_EQ(i0.status, 0);
    const uint32_t volume = v.buffer_id, image = i0.buffer_id;
    // The second open reaches the owner's buffers only through these attaches, which the shared
    // rights allow.
    ASSERT_EQ(attach(second, volume).status, 0);
    ASSERT_EQ(attach(second, image).status, 0);
    // Rows lie a padded width apart; the 16 x 16 corner is rendered.
    const uint32_t stride = static_cast<uint32_t>(v.buffer_descriptor.buffer_size.width);
    ASSERT_EQ(i0.buffer_descriptor.buffer_size.width, v.buffer_descriptor.buffer_size.width);
    const uint32_t volume_address = address(volume);
    const uint32_t image_address = address(image);
    std::vector<uint8_t> pixels(256);
    // Since 7 is odd, i * 7 + 3 modulo 256 gives each of the 256 bytes a different value, so a
    // misplaced row or column shows up.
    for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint32_t y = 0; y < 16; ++y) ASSERT_TRUE(model().poke(volume_address + y * stride, &pixels[y * 16], 16));

    Render r;
    r.buffer(0, volume);
    r.buffer(1, image);
    r.record.written[0] = 1;
    // The view range, then the copy; the Return ends the block only after the copy has finished.
    r.list = {load_reg(0x6B0, 3), 0, 0x000F000F, load_reg(0x9B0, 1), 0x1F550000};
    const Kx7350_dr_render out = send(second, r);
    ASSERT_EQ(out.status, 0u);
    const Kx7350_dr_sync s = sync(out.render_id, second);
    EXPECT_EQ(s.status, 0u);
    // The sync reports that the event occurred, not a timeout.
    EXPECT_EQ(s.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    std::vector<uint8_t> seen(256);
    for (uint32_t y = 0; y < 16; ++y) ASSERT_TRUE(model().peek(image_address + y * stride, &seen[y * 16], 16));
    EXPECT_EQ(seen, pixels);
    // Once the render has completed, neither buffer is still counted as in use.
    EXPECT_EQ(render_count(volume), 0u);
    EXPECT_EQ(render_count(image), 0u);
}

}  // namespace
}  // namespace render_test
