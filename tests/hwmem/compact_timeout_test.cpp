// A compaction whose fence times out (a hung render engine), as clients meet it: the buffers it
// moved answer 4 to every request that reads or writes their contents until they are freed, while
// detach works; nothing is placed where a late copy could still read or write until the board's
// next full reset; and the full reset gives that space back.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../render/render_fixture.h"
#include "tests/support/waits.h"
#include "tests/support/work.h"

namespace render_test {
namespace {

constexpr uint32_t kMiB = 1u << 20;

struct Span {
    uint32_t low, high;
};

class CompactTimeoutTest : public RenderTest {
protected:
    void SetUp() override { boot_small(); }
    // A 128 MB board whose busy stalls take a thousandth of the time asked: a fence that runs out
    // takes milliseconds.
    void boot_small(std::map<std::string, RegistryValue> parameters = {}) {
        parameters["ForcePCIRev"] = RegistryValue::dword(2);
        boot_one(platform::BoardConfig{.memory_mb = 128, .pci_revision = 2}, std::move(parameters), 0.001);
        if (HasFatalFailure()) return;
        owner = open_client();
    }

    std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 10));
        return data;
    }
    std::vector<uint8_t> board_bytes(uint32_t at, uint32_t bytes) {
        std::vector<uint8_t> data(bytes);
        EXPECT_TRUE(model().peek(at, data.data(), bytes));
        return data;
    }

    // A load or unload between the buffer's first x by y by z elements and fresh client memory.
    uint32_t transfer(const Open& o, uint32_t code, uint32_t id, int32_t x, int32_t y, int32_t z) {
        Kx7350_dr_buffer_load r = kx7350_test::transfer_record(
            id, {0, 0, 0}, {x, y, z}, o.process->alloc(static_cast<uint32_t>(x * y * z)), {x, y, z}, {0, 0, 0});
        EXPECT_EQ(request(o.handle, code, &r, o.process), STATUS_SUCCESS);
        return r.status;
    }
    int32_t rights_only(const Open& o, uint32_t id, const buffer_descriptor& d) {
        return kx7350_test::resize(o, id, d, 7).status;
    }

    // Every request of the owner that reads or writes the buffer's contents, with its answer.
    void expect_contents_refused(uint32_t id, const buffer_descriptor& d, const char* which) {
        SCOPED_TRACE(which);
        const int32_t x = d.buffer_size.width, y = d.dimension ? 4 : 1, z = 1;
        EXPECT_EQ(transfer(owner, KX7350_DR_IOCTL_BUFFER_UNLOAD, id, x, y, z), 4u);
        EXPECT_EQ(transfer(owner, KX7350_DR_IOCTL_BUFFER_LOAD, id, x, y, z), 4u);
        Render r;
        r.buffer(0, id);
        EXPECT_EQ(send(r).status, 4u);
        EXPECT_EQ(portal_map(owner, id, {0, 0, 0}, {x - 1, y - 1, 0}).status, 4u);
        EXPECT_EQ(rights_only(owner, id, d), 4);
    }

    // Owner's buffers `pin` (4 MB) and `moving` (16 KB) with a free hole below each, then an
    // allocation that only a compaction could serve while the render engine hangs: it answers 2,
    // after the compaction queued pin's move from 32 MB to 0 and moving's from just below 127 MB
    // to 4 MB. The regions those copies reach are kept in `reach`.
    void compaction_times_out() {
        Open other = open_client();
        ASSERT_EQ(alloc(other, descriptor(1, 0, 1024, 32768)).status, 0);  // 32 MB at 0
        const auto pinned = alloc(owner, pin, 7);                           // 4 MB at 32 MB
        ASSERT_EQ(alloc(other, descriptor(1, 0, 1024, 1024)).status, 0);   // 1 MB at the top
        const auto moved = alloc(owner, cube, 7);                           // 16 KB below it
        ASSERT_EQ(pinned.status, 0);
        ASSERT_EQ(moved.status, 0);
        pin_id = pinned.buffer_id;
        cube_id = moved.buffer_id;
        ASSERT_EQ(address(pin_id), 32 * kMiB);
        ASSERT_EQ(address(cube_id), 127 * kMiB - 16384);
        other.process->close(other.handle);
        ASSERT_TRUE(model().poke(address(pin_id), pattern(4 * kMiB, 1).data(), 4 * kMiB));
        ASSERT_TRUE(model().poke(address(cube_id), pattern(16384, 2).data(), 16384));
        model().set_render_hang(true);

        const std::size_t mark = log().size();
        EXPECT_EQ(alloc(owner, descriptor(1, 1, 1024, 49152)).status, KX7350_DR_ERR_LIMIT);  // 96 MB
        EXPECT_NE(log().find("and renders not complete. Failing compact.", mark), std::string::npos);
        ASSERT_EQ(address(pin_id), 0u) << "the records took their new places";
        ASSERT_EQ(address(cube_id), 4 * kMiB);
        reach = {{0, 36 * kMiB}, {4 * kMiB, 127 * kMiB}};
    }
    bool within_reach(uint32_t at, uint32_t bytes) {
        for (const Span& s : reach)
            if (at < s.high && s.low < at + bytes) return true;
        return false;
    }

    const buffer_descriptor pin = descriptor(1, 0, 1024, 4096);
    const buffer_descriptor cube = descriptor(2, 0, 32, 32, 16);
    uint32_t pin_id = kNone, cube_id = kNone;
    std::vector<Span> reach;
};

// Without a reset: the moved buffers answer 4, no allocation lands where a late copy reads or
// writes, and when the engine recovers and the late copies run, another client's bytes placed
// meanwhile stay its own. Detach works on a damaged buffer.
TEST_F(CompactTimeoutTest, WithoutAResetTheMovedBuffersAnswerFourAndNothingIsPlacedInReachOfTheirCopies) {
    compaction_times_out();
    expect_contents_refused(pin_id, pin, "pin");
    expect_contents_refused(cube_id, cube, "moving");

    Open late = open_client();
    std::vector<uint32_t> placed;
    for (int32_t rows : {1040, 1024, 512}) {  // 1 MB + 16 KB, 1 MB, 512 KB
        const auto made = alloc(late, descriptor(1, 0, 1024, rows));
        if (made.status != 0) continue;
        const uint32_t at = address(made.buffer_id);
        EXPECT_FALSE(within_reach(at, static_cast<uint32_t>(rows) * 1024)) << rows << " rows placed at " << at;
        placed.push_back(made.buffer_id);
    }
    ASSERT_FALSE(placed.empty()) << "the space no copy reaches is still handed out";
    // The newcomer's owner writes it through a portal.
    const uint32_t fresh = placed.front();
    const auto view = portal_map(late, fresh, {0, 0, 0}, {1023, 255, 0});
    ASSERT_EQ(view.status, 0u);
    const std::vector<uint8_t> written = pattern(256 * 1024, 9);
    ASSERT_TRUE(late.process->write(static_cast<uint32_t>(view.uva), written.data(), 256 * 1024));
    ASSERT_EQ(portal_unmap(late, view.map_id), 0u);

    // The engine recovers and the late copies run.
    model().set_render_hang(false);
    ASSERT_TRUE(model().wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(board_bytes(address(fresh), 256 * 1024), written);
    expect_contents_refused(pin_id, pin, "pin after the copies ran");
    EXPECT_EQ(driver_held().size(), 1u);
    EXPECT_EQ(detach(owner, cube_id), 0);
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// After the full reset that a hang brings sooner or later, the moved buffers still answer 4
// (their bytes never arrived) until they are freed; the space the copies reached is free again.
TEST_F(CompactTimeoutTest, AfterAFullResetTheMovedBuffersAnswerFourUntilFreedAndTheSpaceIsFree) {
    compaction_times_out();
    EXPECT_FALSE(driver_held().empty());
    full_reset(open_board(0));
    EXPECT_TRUE(driver_held().empty());
    expect_contents_refused(pin_id, pin, "pin");
    expect_contents_refused(cube_id, cube, "moving");
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });

    // The owner's close frees what it holds, and the identifiers are gone.
    owner.process->close(owner.handle);
    EXPECT_FALSE(id_valid(pin_id));
    EXPECT_FALSE(id_valid(cube_id));
    Open next = open_client();
    const auto whole = alloc(next, descriptor(1, 1, 1024, 65536));  // the whole board
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(transfer(next, KX7350_DR_IOCTL_BUFFER_UNLOAD, whole.buffer_id, 1024, 4, 1), 0u) << "the board works";
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// The resets the driver starts itself, each found by its own route while the render engine still
// holds the late copies: the interrupt work's after an error interrupt, a sync's that finds its
// render hung, and a client's whose wait for room on the full render-work queue ran out.
enum class DriverReset { error_interrupt, sync_hang, full_queue };
struct ResetRoute {
    const char* name;
    DriverReset reset;
    const char* line;  // the trace line of the route
};
void PrintTo(const ResetRoute& r, std::ostream* os) { *os << r.name; }

// Class time limits of a second: a render behind the hung copies is found hung that soon.
class DriverResetTest : public CompactTimeoutTest, public ::testing::WithParamInterface<ResetRoute> {
protected:
    void SetUp() override {
        std::map<std::string, RegistryValue> parameters;
        kx7350_test::set_class_timeouts(parameters, 1000);
        boot_small(std::move(parameters));
    }

    // A render of nothing behind the hung copies, with a Render list of `loads` state-register
    // loads of 44 registers each (a block of about 45 words per load).
    Kx7350_dr_render render_behind(const Open& o, unsigned loads) {
        Render r;
        for (unsigned i = 0; i < loads; ++i) {
            r.list.push_back(uint64_t{0x4} << 60 | ((uint64_t{1} << 44) - 1) << 12 | 0x6B0);
            r.list.insert(r.list.end(), 44, 0);
        }
        return send(o, r);
    }
};

// What the driver held for the late copies is given back once its own full reset has thrown them
// away: the whole board is free again but for the damaged buffers, which still answer 4.
TEST_P(DriverResetTest, GivesBackWhatTheDriverHeldForLateCopies) {
    compaction_times_out();
    ASSERT_FALSE(driver_held().empty());
    const ResetRoute& route = GetParam();
    Open asking = open_client();
    std::future<void> work;
    switch (route.reset) {
        case DriverReset::error_interrupt:
            model().raise_interrupt(KX7350_INT_PCI_ERROR);
            break;
        case DriverReset::sync_hang:
            work = std::async(std::launch::async, [&] {
                const Kx7350_dr_render out = render_behind(asking, 0);
                ASSERT_EQ(out.status, 0u);
                EXPECT_EQ(kx7350_test::sync(asking, {out.render_id}, -1).status, 4u);
            });
            break;
        case DriverReset::full_queue:
            // Renders of long lists until one finds no room, sleeps and gives up.
            work = std::async(std::launch::async, [&] {
                for (int i = 0; i < 200; ++i)
                    if (render_behind(asking, 9).status != 0) return;
                ADD_FAILURE() << "the render-work queue never filled";
            });
            break;
    }
    EXPECT_TRUE(kx7350_test::eventually([&] { return log().find(route.line) != std::string::npos; },
                                        std::chrono::seconds(30)))
        << "the driver never reset the board by this route";
    if (work.valid()) {
        ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    EXPECT_TRUE(kx7350_test::eventually([&] { return driver_held().empty(); }, std::chrono::seconds(20)))
        << "regions held for copies that the reset threw away";
    ASSERT_TRUE(model().wait_idle(std::chrono::seconds(20)));
    expect_contents_refused(pin_id, pin, "pin");
    // The space the copies reached may be handed out again: 96 MB in one piece.
    EXPECT_EQ(alloc(asking, descriptor(2, 0, 1024, 1024, 96)).status, 0);
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DriverResetTest,
    ::testing::Values(ResetRoute{"ErrorInterrupt", DriverReset::error_interrupt, "****    PCI Error interrupt !    ****"},
                      ResetRoute{"SyncHang", DriverReset::sync_hang, "Resetting the hardware."},
                      ResetRoute{"FullQueue", DriverReset::full_queue, "queue still full, resetting the hardware"}),
    [](const ::testing::TestParamInfo<ResetRoute>& info) { return std::string(info.param.name); });

// Queue time-outs without limit, which only a client's own sleep may have.
class CompactHoldingTest : public CompactTimeoutTest {
protected:
    void SetUp() override {
        std::map<std::string, RegistryValue> unlimited;
        kx7350_test::set_class_timeouts(unlimited, 0xFFFFFFFF);
        boot_small(std::move(unlimited));
    }
};

// A buffer slid down by one kilobyte is copied in a thousand pieces, more than the render queue
// holds; with the engine hung the compaction waits for room. Where the queues' time-outs set no
// limit, that wait ends within a fence's own bound, with the dumps and the full reset;
// the buffer whose move was cut short answers 4, the mapped one that stayed keeps its bytes.
TEST_F(CompactHoldingTest, AWaitForQueueRoomHoldingTheBoardEndsWithinAFencesBound) {
    Open other = open_client();
    const auto sliding = alloc(owner, descriptor(1, 0, 1024, 1024), 7);  // 1 MB at the top
    ASSERT_EQ(alloc(other, descriptor(0, 0, 1024)).status, 0);          // 1 KB below it
    const auto stays = alloc(owner, descriptor(0, 0, 4096), 7);          // 4 KB below that
    ASSERT_EQ(sliding.status, 0);
    ASSERT_EQ(stays.status, 0);
    const auto view = portal_map(owner, stays.buffer_id, {0, 0, 0}, {4095, 0, 0}, 7);
    ASSERT_EQ(view.status, 0u);
    const std::vector<uint8_t> kept = pattern(4096, 4);
    ASSERT_TRUE(owner.process->write(static_cast<uint32_t>(view.uva), kept.data(), 4096));
    other.process->close(other.handle);
    model().set_render_hang(true);

    // Placement fails for a buffer of 127 MB; the compaction then slides `sliding` down by 1 KB.
    std::atomic<bool> done{false};
    int32_t status = -1;
    Open asking = open_client();
    std::thread allocating([&] {
        status = alloc(asking, descriptor(1, 1, 1024, 65024)).status;
        done = true;
    });
    EXPECT_TRUE(kx7350_test::eventually([&] { return done.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(10)))
        << "the wait for queue room holding the board did not end";
    model().set_render_hang(false);
    allocating.join();
    EXPECT_NE(status, 0);
    EXPECT_NE(log().find("still full after busy wait"), std::string::npos);

    EXPECT_EQ(transfer(owner, KX7350_DR_IOCTL_BUFFER_UNLOAD, sliding.buffer_id, 1024, 4, 1), 4u);
    EXPECT_EQ(portal_unmap(owner, view.map_id), 0u);
    ASSERT_TRUE(model().wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(board_bytes(address(stays.buffer_id), 4096), kept);
    EXPECT_EQ(transfer(owner, KX7350_DR_IOCTL_BUFFER_UNLOAD, stays.buffer_id, 4096, 1, 1), 0u);
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

}  // namespace
}  // namespace render_test
