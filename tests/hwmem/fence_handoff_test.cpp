// The fence's hand-off to the other queues. A compaction's or resize's fence makes the load and
// unload queues wait until the render-work queue has passed the copies; whatever ends the drainer
// (its own end, a fence that gave up, a reset of a class, a full reset, an error interrupt, the
// queue-hung reset), no queue may be left waiting on a condition that nothing queued will make
// true, or that later work can make false before that queue reaches its wait: a copy that a class
// reset cut loose in the engine and that finishes late, or a client's render that raises or clears
// Scratch7 once the drain has ended.
//
// In every row a queue that carries no render work lags: the board model holds it while the
// drainer works, so its fence words wait there. Three clients sleep at the drain: a load into a
// buffer of their own, an unload of another, and a render (with an operation, with a lookup-table
// load, or with nothing in it) between two more; where the fence gives up, they come once the drain
// has ended and queue behind its words at once. Once the drainer has met its ending, the render
// engine runs again and the render completes while the lagging queue still stands before its
// words; then the lagging queue runs: the drainer and the sleepers answer within 10 s (the queues'
// time-outs are 30 s), with their bytes, and every queue takes work again afterwards.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "../render/render_fixture.h"
#include "tests/support/buffers.h"
#include "tests/support/machine.h"
#include "tests/support/waits.h"
#include "tests/support/work.h"

namespace fence_handoff_test {
namespace {

using namespace std::chrono_literals;
using hwmem_test::descriptor;

constexpr auto kBound = 10s;
constexpr uint32_t kQueueTimeoutMs = 30000;
constexpr const char* kAsleep = "Board is draining, waiting before queueing.";

enum class Drainer { compaction, resize };
// Where the drainer is when its ending comes: its copy held in the engine while it polls its
// fence, or its copies waiting for room behind one held there.
enum class Window { fence, room };
// fence_gives_up: the render engine holds the copy past the fence's bound (the busy stalls then
// run at a twentieth of their time), and runs again without any reset.
enum class Ending { none, fence_gives_up, render_reset, load_reset, full_reset, error_interrupt, queue_hung };
enum class RenderKind { empty, operation, table };

struct Row {
    const char* name;
    uint8_t revision;
    Drainer drainer;
    Window window;
    Ending ending;
    RenderKind render;
    int32_t drainer_answer;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

uint64_t load_reg(uint32_t reg, uint64_t mask) { return uint64_t{0x4} << 60 | mask << 12 | reg; }

std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 11 + seed + (i >> 7));
    return data;
}

class FenceHandoff : public render_test::RenderTest, public ::testing::WithParamInterface<Row> {
protected:
    void start(const Row& row) {
        kx7350_test::RegistryValues parameters;
        parameters["ForcePCIRev"] = platform::RegistryValue::dword(row.revision);
        kx7350_test::set_class_timeouts(parameters, kQueueTimeoutMs);
        // The render-work queue's own bound for room: short where its running out is the ending.
        if (row.ending == Ending::queue_hung)
            parameters[render_work_queue(row) == 2 ? "DMAOutTimeout" : "DMAInTimeout"] =
                platform::RegistryValue::dword(2000);
        boot_one(platform::BoardConfig{.memory_mb = 128, .pci_revision = row.revision}, std::move(parameters),
                 row.ending == Ending::fence_gives_up ? 0.05 : 1.0);
        if (HasFatalFailure()) return;
        owner = open_client();
        drainer = open_client();
        loader = open_client();
        unloader = open_client();
        renderer = open_client();
        lagging = row.revision == 2 ? 0u : 2u;
    }
    static unsigned render_work_queue(const Row& row) { return row.revision == 2 ? 2u : 0u; }

    // The sleepers' buffers, 4 MB each, at the bottom of the board (large buffers are placed from
    // the bottom up), allocated before the drainer's: nothing free lies below them, so no slide
    // moves them.
    void sleepers_buffers() {
        const buffer_descriptor d = descriptor(1, 0, 1024, 4096);
        unmoved = kx7350_test::allocate_id(loader, d);
        kept = kx7350_test::allocate_id(unloader, d);
        volume = kx7350_test::allocate_id(renderer, d);
        image = kx7350_test::allocate_id(renderer, d);
        table = kx7350_test::allocate_id(renderer, d);
        kept_bytes = pattern(64 * 64, 3);
        poke_rows(kept, kept_bytes, 64, 64);
        pixels = pattern(16 * 16, 4);
        poke_rows(volume, pixels, 16, 16);
    }
    void poke_rows(uint32_t id, const std::vector<uint8_t>& bytes, uint32_t width, uint32_t rows) {
        const uint64_t at = address(id);
        for (uint32_t y = 0; y < rows; ++y)
            ASSERT_TRUE(model().poke(at + uint64_t{y} * 1024, &bytes[y * width], width));
    }
    std::vector<uint8_t> rows_of(uint32_t id, uint32_t width, uint32_t rows) {
        const uint64_t at = address(id);
        std::vector<uint8_t> out(uint64_t{width} * rows);
        for (uint32_t y = 0; y < rows; ++y) EXPECT_TRUE(model().peek(at + uint64_t{y} * 1024, &out[y * width], width));
        return out;
    }

    // Above the sleepers' buffers, from the bottom up: 96 MB that stay where they are, a stale
    // 4 MB buffer, the owner's 4 MB buffer and 4 MB free at the top. An 8 MB allocation fits only
    // once the owner's buffer slides down over the stale one, in one copy.
    std::function<int32_t()> compaction_at_its_fence() {
        kx7350_test::allocate_id(drainer, descriptor(2, 0, 1024, 1024, 96));
        const uint32_t stale = kx7350_test::allocate_id(drainer, descriptor(1, 0, 1024, 4096));
        const uint32_t moving = kx7350_test::allocate_id(owner, descriptor(1, 0, 1024, 4096));
        EXPECT_EQ(detach(drainer, stale), 0);
        EXPECT_TRUE(model().poke(address(moving), pattern(4096, 5).data(), 4096));
        return [this] { return alloc(drainer, descriptor(1, 0, 1024, 8192)).status; };
    }
    // A full board with two 4 KB holes, and an 8 KB allocation: the compaction slides a 1 MB
    // buffer down by 4 KB in 256 overlapping copies, which fill the render-work queue behind the
    // first one, held in the engine.
    std::function<int32_t()> compaction_waiting_for_room() {
        kx7350_test::allocate_id(drainer, descriptor(1, 0, 1024, 65536));  // bottom up, after the sleepers'
        kx7350_test::allocate_id(drainer, descriptor(1, 0, 1024, 43952));
        kx7350_test::allocate_id(owner, descriptor(1, 0, 64, 64));  // top down: the last 1104 KB
        kx7350_test::allocate_id(owner, descriptor(0, 0, 65536));
        const uint32_t upper_hole = kx7350_test::allocate_id(drainer, descriptor(0, 0, 4096));
        kx7350_test::allocate_id(owner, descriptor(1, 0, 1024, 1024));
        const uint32_t lower_hole = kx7350_test::allocate_id(drainer, descriptor(0, 0, 4096));
        kx7350_test::allocate_id(owner, descriptor(0, 0, 4096));
        EXPECT_EQ(bytes(owner).first, 0u) << "the board is full";
        EXPECT_EQ(detach(drainer, upper_hole), 0);
        EXPECT_EQ(detach(drainer, lower_hole), 0);
        return [this] { return alloc(drainer, descriptor(0, 0, 8192)).status; };
    }
    // The owner's 32 x 32 x 8 cube resized to 64 wide by the drainer's open.
    std::function<int32_t()> resize_at_its_fence() {
        const uint32_t cube = kx7350_test::allocate_id(drainer, descriptor(2, 0, 32, 32, 8));
        return [this, cube] { return kx7350_test::resize(drainer, cube, descriptor(2, 0, 64, 32, 8)).status; };
    }

    // A load or unload through `o` between the first 64 rows of 64 bytes of buffer `id` and
    // `host` in o's process, waited for: its status, or its sync's.
    std::future<uint32_t> transfer(const Open& o, uint32_t code, uint32_t id, uint32_t host) {
        return std::async(std::launch::async, [o, code, id, host] {
            const Kx7350_dr_buffer_load r = kx7350_test::ask(
                o, code, kx7350_test::transfer_record(id, {0, 0, 0}, {64, 64, 1}, host, {64, 64, 1}, {0, 0, 0}));
            return r.status == 0 ? kx7350_test::sync(o, {r.event_id}, kQueueTimeoutMs).status : r.status;
        });
    }
    std::future<uint32_t> load_into_unmoved(const std::vector<uint8_t>& bytes) {
        const uint32_t host = loader.process->alloc(4096);
        EXPECT_TRUE(loader.process->write(host, bytes.data(), 4096));
        return transfer(loader, KX7350_DR_IOCTL_BUFFER_LOAD, unmoved, host);
    }
    std::future<uint32_t> unload_of_kept(uint32_t host) {
        return transfer(unloader, KX7350_DR_IOCTL_BUFFER_UNLOAD, kept, host);
    }
    std::future<uint32_t> render(RenderKind kind) {
        return std::async(std::launch::async, [this, kind] {
            render_test::Render r;
            r.buffer(0, volume);
            r.buffer(1, image);
            r.record.written[0] = 1;
            if (kind == RenderKind::operation)  // the view range, then the copy of Volume into Image0
                r.list = {load_reg(0x6B0, 3), 0, 0x000F000F, load_reg(0x9B0, 1), 0x1F550000};
            if (kind == RenderKind::table) r.lut(0, table);
            const Kx7350_dr_render out = send(renderer, r);
            return out.status == 0 ? kx7350_test::sync(renderer, {out.render_id}, kQueueTimeoutMs).status
                                   : out.status;
        });
    }

    // The ending's reset request, from an open with no request under way.
    void reset_request(bool full, bool load, bool render) {
        const Open resetting = open_client();
        Kx7350_dr_hw_reset what{};
        what.full = full;
        what.load = load;
        what.render = render;
        ASSERT_EQ(request(resetting.handle, KX7350_DR_IOCTL_HW_RESET, &what, resetting.process), STATUS_SUCCESS);
        EXPECT_EQ(what.status, 0u);
    }
    bool logged(const char* line) { return log().find(line) != std::string::npos; }

    Open drainer, loader, unloader, renderer;
    unsigned lagging = 0;
    uint32_t unmoved = kx7350_test::kNoId, kept = kx7350_test::kNoId, volume = kx7350_test::kNoId,
             image = kx7350_test::kNoId, table = kx7350_test::kNoId;
    std::vector<uint8_t> kept_bytes, pixels;
};

TEST_P(FenceHandoff, NoQueueIsLeftWaitingAndTheSleepersGoOn) {
    const Row& row = GetParam();
    start(row);
    if (HasFatalFailure()) return;
    sleepers_buffers();
    std::function<int32_t()> drain;
    if (row.drainer == Drainer::resize)
        drain = resize_at_its_fence();
    else
        drain = row.window == Window::room ? compaction_waiting_for_room() : compaction_at_its_fence();

    model().hang_queue(lagging);
    model().set_render_hang(true);
    std::future<int32_t> drained = std::async(std::launch::async, drain);
    const char* window = row.window == Window::room ? "Command Queue Full, busy waiting"
                         : row.drainer == Drainer::resize ? "Waiting for render/copy to complete."
                                                          : "Waiting for renders to complete.";
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged(window); }, 20000ms)) << "the drainer never came to wait";
    const bool gives_up = row.ending == Ending::fence_gives_up;
    if (gives_up) {
        ASSERT_EQ(drained.wait_for(20s), std::future_status::ready) << "the fence never gave up";
    }

    const std::vector<uint8_t> loaded = pattern(64 * 64, 1);
    std::future<uint32_t> load = load_into_unmoved(loaded);
    const uint32_t unload_host = unloader.process->alloc(4096);
    std::future<uint32_t> unload = unload_of_kept(unload_host);
    std::future<uint32_t> rendered = render(row.render);
    if (!gives_up) {
        ASSERT_TRUE(kx7350_test::eventually([&] { return kx7350_test::count_of(log(), kAsleep) >= 3; }, 20000ms))
            << "the three requests did not all sleep at the drain";
    }

    switch (row.ending) {
        case Ending::none:
        case Ending::fence_gives_up:
            break;
        case Ending::render_reset:
            reset_request(false, false, true);
            break;
        case Ending::load_reset:
            reset_request(false, true, false);
            break;
        case Ending::full_reset:
            reset_request(true, false, false);
            break;
        case Ending::error_interrupt:
            // The service thread resets the board; the drainer, whose copy and waits that throws
            // away, answers without anything more.
            model().raise_interrupt(KX7350_INT_PCI_ERROR);
            EXPECT_TRUE(kx7350_test::eventually([&] { return drained.wait_for(0s) == std::future_status::ready; },
                                                20000ms));
            break;
        case Ending::queue_hung:
            EXPECT_TRUE(kx7350_test::eventually([&] { return logged("still full after busy wait"); }, 20000ms));
            break;
    }
    // The render engine runs again: what it held finishes, a copy cut loose by a reset included,
    // and the render after it, all before the lagging queue reaches the fence's words.
    model().set_render_hang(false);
    EXPECT_EQ(rendered.wait_for(20s), std::future_status::ready) << "the render, before the lagging queue runs";
    ASSERT_TRUE(model().wait_idle(20s));
    model().release_queue(lagging);

    ASSERT_EQ(drained.wait_for(kBound), std::future_status::ready) << "the drainer";
    EXPECT_EQ(drained.get(), row.drainer_answer) << "the drainer";
    ASSERT_EQ(load.wait_for(kBound), std::future_status::ready) << "the load that slept";
    EXPECT_EQ(load.get(), 0u);
    ASSERT_EQ(unload.wait_for(kBound), std::future_status::ready) << "the unload that slept";
    EXPECT_EQ(unload.get(), 0u);
    ASSERT_EQ(rendered.wait_for(kBound), std::future_status::ready) << "the render that slept";
    EXPECT_EQ(rendered.get(), 0u);
    EXPECT_EQ(rows_of(unmoved, 64, 64), loaded) << "the load's bytes";
    std::vector<uint8_t> unloaded(4096);
    ASSERT_TRUE(unloader.process->read(unload_host, unloaded.data(), 4096));
    EXPECT_EQ(unloaded, kept_bytes) << "the unload's bytes";
    if (row.render == RenderKind::operation) {
        EXPECT_EQ(rows_of(image, 16, 16), pixels) << "the render's bytes";
    }
    if (row.ending != Ending::queue_hung) {
        EXPECT_FALSE(logged("still full after busy wait"));
    }

    // Every queue takes work again: the same requests once more.
    const std::vector<uint8_t> again = pattern(64 * 64, 7);
    load = load_into_unmoved(again);
    unload = unload_of_kept(unload_host);
    rendered = render(row.render);
    for (std::future<uint32_t>* f : {&load, &unload, &rendered}) {
        ASSERT_EQ(f->wait_for(kBound), std::future_status::ready) << "a queue did not run again";
        EXPECT_EQ(f->get(), 0u);
    }
    EXPECT_EQ(rows_of(unmoved, 64, 64), again);
    ASSERT_TRUE(model().wait_idle(20s));
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

INSTANTIATE_TEST_SUITE_P(
    Endings, FenceHandoff,
    ::testing::Values(
        // The fence passes while the lagging queue has not reached its words; a render follows.
        Row{"CompactionPassesThenARenderOperation", 2, Drainer::compaction, Window::fence, Ending::none,
            RenderKind::operation, 0},
        Row{"ResizePassesThenATableLoad", 2, Drainer::resize, Window::fence, Ending::none, RenderKind::table, 0},
        Row{"CompactionPassesOnRevision1", 1, Drainer::compaction, Window::fence, Ending::none,
            RenderKind::operation, 0},
        Row{"ResizePassesOnRevision1", 1, Drainer::resize, Window::fence, Ending::none, RenderKind::table, 0},
        // The fence gives up while the copy is held; the engine then runs it and a table load after.
        Row{"ResizeGivesUpThenATableLoad", 2, Drainer::resize, Window::fence, Ending::fence_gives_up,
            RenderKind::table, KX7350_DR_ERR_LIMIT},
        Row{"CompactionGivesUpOnRevision1ThenATableLoad", 1, Drainer::compaction, Window::fence,
            Ending::fence_gives_up, RenderKind::table, KX7350_DR_ERR_LIMIT},
        // A reset of the render-work queue cuts the copy in the engine loose; it finishes late.
        Row{"RenderResetUnderTheCompactionsFence", 2, Drainer::compaction, Window::fence, Ending::render_reset,
            RenderKind::empty, KX7350_DR_ERR_HW_HANG},
        Row{"RenderResetWhileTheCopiesWaitForRoom", 2, Drainer::compaction, Window::room, Ending::render_reset,
            RenderKind::operation, KX7350_DR_ERR_HW_HANG},
        Row{"RenderResetUnderTheResizesFence", 2, Drainer::resize, Window::fence, Ending::render_reset,
            RenderKind::operation, KX7350_DR_ERR_HW_HANG},
        Row{"LoadResetOnRevision1ResetsTheRenderWork", 1, Drainer::compaction, Window::fence, Ending::load_reset,
            RenderKind::empty, KX7350_DR_ERR_HW_HANG},
        // A reset of the lagging queue throws its words away; the copies go on.
        Row{"ResetOfTheLaggingQueue", 2, Drainer::compaction, Window::fence, Ending::load_reset,
            RenderKind::operation, 0},
        // Resets of the whole board.
        Row{"FullResetRequest", 2, Drainer::compaction, Window::fence, Ending::full_reset, RenderKind::operation,
            KX7350_DR_ERR_HW_HANG},
        Row{"ErrorInterrupt", 1, Drainer::resize, Window::fence, Ending::error_interrupt, RenderKind::operation,
            KX7350_DR_ERR_HW_HANG},
        Row{"QueueHungWhileTheCopiesWaitForRoom", 2, Drainer::compaction, Window::room, Ending::queue_hung,
            RenderKind::table, KX7350_DR_ERR_HW_HANG}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fence_handoff_test
