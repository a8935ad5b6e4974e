// What a compaction or resize promises to other clients while it drains board 0: work that would
// queue sleeps at the drain, queues nothing meanwhile and goes on once the drain ends, whatever
// ended it; a buffer whose move was not confirmed answers 4 to the work that slept; a buffer
// freed while it moved goes once the move is confirmed.
//
// Board 0 is one half of a dual board, board 1 its peer (the source of board-to-board copies).
// The render engine of board 0 holds the drainer's copy, so that the drainer waits for its fence
// for as long as a test keeps the hold.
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

namespace drain_promises_test {
namespace {

using namespace std::chrono_literals;
using hwmem_test::descriptor;
using hwmem_test::kMiB;
using kx7350_test::kShareAll;

constexpr uint32_t kNone = kx7350_test::kNoId;
constexpr auto kDeadline = 60s;
constexpr const char* kAsleep = "Board is draining, waiting before queueing.";

uint64_t load_reg(uint32_t reg, uint64_t mask) {
    return uint64_t{0x4} << 60 | mask << 12 | reg;
}

// Bytes that differ from row to row and from one seed to another.
std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 8));
    return data;
}

class DrainPromisesTest : public render_test::RenderTest {
  protected:
    void SetUp() override { start_pair(1.0, 30000); }
    // The sleepers' own limits (`timeout_ms`) lie far beyond any hold of a test.
    void start_pair(double stall_scale, uint32_t timeout_ms) {
        platform::MachineConfig config;
        config.boards = {platform::BoardConfig{.memory_mb = 128, .dual = true},
                         platform::BoardConfig{.memory_mb = 128}};
        config.parameters["ForcePCIRev"] = platform::RegistryValue::dword(2);
        config.stall_scale = stall_scale;
        kx7350_test::set_class_timeouts(config.parameters, timeout_ms);
        boot(2, std::move(config));
        pdev = board_record(0);
        ASSERT_NE(pdev, nullptr);
        owner = open_client();
        drainer = open_client();
        sleeper = open_client();
        sleeper_on_peer = kx7350_test::open_board(*sleeper.process, 1);
        ASSERT_TRUE(sleeper_on_peer.valid());
    }

    // A 4 MB buffer of `o` at the bottom of board 0 (large buffers are placed from the bottom up):
    // allocated before the drainer's buffers, nothing free lies below it and no slide moves it.
    uint32_t at_the_bottom(const Open& o,
                           const buffer_descriptor& d = descriptor(1, 0, 1024, 4096)) {
        return kx7350_test::allocate_id(o, d, kShareAll);
    }

    // The compaction: a stale 32 MB buffer above what is allocated so far, the owner's 32 MB
    // buffer `moving` above it, and an 80 MB allocation of the drainer that fits only once
    // `moving` slides down over the stale one. Answers once the allocation waits for the fence.
    void hold_a_compaction() {
        const uint32_t stale = kx7350_test::allocate_id(drainer, descriptor(1, 0, 1024, 32768));
        moving = kx7350_test::allocate_id(owner, descriptor(1, 0, 1024, 32768), kShareAll);
        ASSERT_EQ(detach(drainer, stale), 0);
        moving_bytes = pattern(32 * kMiB, 5);
        ASSERT_TRUE(model().poke(address(moving), moving_bytes.data(), moving_bytes.size()));
        model().set_render_hang(true);
        drained = std::async(std::launch::async, [this] {
            return alloc(drainer, descriptor(2, 0, 1024, 1024, 80)).status;
        });
        ASSERT_TRUE(kx7350_test::eventually(
            [&] { return logged("Waiting for renders to complete."); }, 20000ms))
            << "the compaction never came to wait for its fence";
    }
    // A compaction of one copy of 4 MB: from the bottom up, `staying_mb` that stay, a stale 4 MB
    // buffer and the owner's 4 MB buffer `moving`, and what is left free at the top; the drainer's
    // 12 MB fit only once `moving` slides down over the stale one (with 112 MB staying on an
    // otherwise empty board). The drainer's allocation, to be begun.
    std::function<int32_t()> a_small_compaction(uint32_t staying_mb = 112) {
        kx7350_test::allocate_id(drainer, descriptor(2, 0, 1024, 1024, staying_mb));
        const uint32_t stale = kx7350_test::allocate_id(drainer, descriptor(1, 0, 1024, 4096));
        moving = kx7350_test::allocate_id(owner, descriptor(1, 0, 1024, 4096));
        EXPECT_EQ(detach(drainer, stale), 0);
        return [this] { return alloc(drainer, descriptor(1, 0, 1024, 12288)).status; };
    }
    // The drainer's resize of `cube`, 32 x 32 x 8 bytes, to twice its width, to be begun.
    std::function<int32_t()> a_resize(uint32_t cube) {
        return [this, cube] { return kx7350_test::resize(drainer, cube, descriptor(2, 0, 64, 32, 8)).status; };
    }
    // A resize of the drainer's cube to twice its width, whose copy the render engine holds.
    void hold_a_resize() {
        hold_the_resize_of(kx7350_test::allocate_id(drainer, descriptor(2, 0, 32, 32, 8)));
    }
    // The same of `cube`, 32 x 32 x 8 bytes, which the drainer has the right to resize.
    void hold_the_resize_of(uint32_t cube) {
        model().set_render_hang(true);
        drained = std::async(std::launch::async, a_resize(cube));
        ASSERT_TRUE(kx7350_test::eventually(
            [&] { return logged("Waiting for render/copy to complete."); }, 20000ms))
            << "the resize never came to wait for its fence";
    }
    // The held copy runs: the drainer's answer.
    int32_t let_the_copy_run() {
        model().set_render_hang(false);
        EXPECT_EQ(drained.wait_for(kDeadline), std::future_status::ready);
        return drained.get();
    }

    // The sleeper's copy of a 64 x 64 x 16 byte cube: from buffer `source` of board 1 into the
    // start of buffer `target` of board 0. The record as it came back.
    Kx7350_dr_buffer_board2board copy_from_the_peer(uint32_t source, uint32_t target) {
        Kx7350_dr_buffer_board2board r{};
        r.status = 0xDEAD;
        r.event_id = r.dest_event_id = 0x12345678;
        r.render_id = r.wait_id = r.dest_render_id = r.dest_wait_id = kNone;
        r.buffer_id = source;
        r.range.range_max = {63, 63, 15};
        r.dest_buffer_id = target;
        r.dest_range.range_max = {63, 63, 15};
        EXPECT_EQ(request(sleeper_on_peer, KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, &r, sleeper.process),
                  STATUS_SUCCESS);
        return r;
    }
    // The client's reset of the render-work queue's class through `o`: it throws the drainer's
    // queued copies away and cuts loose the one the engine holds. The drainer's answer.
    int32_t reset_the_render_work(const Open& o) {
        Kx7350_dr_hw_reset reset{};
        reset.render = 1;
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_HW_RESET, &reset, o.process), STATUS_SUCCESS);
        EXPECT_EQ(reset.status, 0u);
        if (drained.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the drainer did not answer after the reset";
            return -1;
        }
        return drained.get();
    }
    // The board's resets so far, each a pulse of its Reset register.
    uint32_t board_resets() {
        uint32_t n = 0;
        inspect([&](per_device* p) { n = kx7350_board_resets(p); });
        return n;
    }

    bool logged(const char* line) { return log().find(line) != std::string::npos; }
    bool logged_since(std::size_t mark, const char* line) {
        return log().find(line, mark) != std::string::npos;
    }
    bool asleep(std::size_t sleepers) {
        return kx7350_test::eventually(
            [&] { return kx7350_test::count_of(log(), kAsleep) >= sleepers; }, 20000ms);
    }
    // The queues' producers of both boards: whether anything was queued.
    std::vector<uint32_t> producers() { return kx7350_test::queue_producers(*machine, 2); }

    // A load by `o` of `bytes` (64 rows of 64) into the first rows of buffer `id`, waited for: the
    // request's status, or the sync's.
    std::future<uint32_t> load(const Open& o, uint32_t id, const std::vector<uint8_t>& bytes) {
        const uint32_t host = o.process->alloc(4096);
        EXPECT_TRUE(o.process->write(host, bytes.data(), 4096));
        return std::async(std::launch::async, [o, id, host] {
            const Kx7350_dr_buffer_load r =
                kx7350_test::ask(o, KX7350_DR_IOCTL_BUFFER_LOAD,
                                 kx7350_test::transfer_record(id, {0, 0, 0}, {64, 64, 1}, host,
                                                              {64, 64, 1}, {0, 0, 0}));
            return r.status == 0 ? kx7350_test::sync(o, {r.event_id}, 30000).status : r.status;
        });
    }
    // The first `rows` rows of `width` bytes of buffer `id` on board b, whose rows are `pitch`
    // apart.
    std::vector<uint8_t> rows_of(uint32_t id, uint32_t width, uint32_t rows, uint32_t pitch,
                                 unsigned b = 0) {
        const uint64_t at =
            kx7350_test::buffer_address<KX7350_MODULE_HWMEM>(*machine, board_record(b), id);
        std::vector<uint8_t> out(uint64_t{width} * rows);
        for (uint32_t y = 0; y < rows; ++y)
            EXPECT_TRUE(machine->board(b).peek(at + uint64_t{y} * pitch, &out[y * width], width));
        return out;
    }

    Open drainer, sleeper;
    platform::Handle sleeper_on_peer;  // the sleeper's handle of board 1
    uint32_t moving = kx7350_test::kNoId;
    std::vector<uint8_t> moving_bytes;
    std::future<int32_t> drained;
};

// ---- Work that sleeps at the drain, queues nothing meanwhile and goes on afterwards ----

// How the drain is held, and what sleeps at it.
enum class Drainer { compaction, resize };
enum class Sleeper { load, copy_in };
struct Case {
    const char* name;
    Drainer drainer;
    Sleeper sleeper;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SleepsAtTheDrain : public DrainPromisesTest, public ::testing::WithParamInterface<Case> {};

// The load writes 64 rows of 64 bytes into a 4 MB buffer at the bottom; the copy brings a 64 x 64
// x 16 byte cube of board 1 into the first 64 KB of a buffer at the bottom of board 0.
TEST_P(SleepsAtTheDrain, QueuesNothingUntilTheDrainEndsAndThenCompletes) {
    const Case& c = GetParam();
    const bool copy = c.sleeper == Sleeper::copy_in;
    const uint32_t target = at_the_bottom(
        sleeper, copy ? descriptor(2, 0, 64, 64, 1024) : descriptor(1, 0, 1024, 4096));
    uint32_t source = kx7350_test::kNoId;
    const std::vector<uint8_t> bytes = pattern(copy ? 64 * 64 * 16 : 64 * 64, 9);
    if (copy) {
        const kx7350_test::ClientOpen on_peer{sleeper.process, sleeper_on_peer};
        source = kx7350_test::allocate_id(on_peer, descriptor(2, 0, 64, 64, 16), kShareAll);
        const uint64_t at =
            kx7350_test::buffer_address<KX7350_MODULE_HWMEM>(*machine, board_record(1), source);
        ASSERT_TRUE(machine->board(1).poke(at, bytes.data(), bytes.size()));
    }
    if (c.drainer == Drainer::compaction)
        hold_a_compaction();
    else
        hold_a_resize();
    if (HasFatalFailure()) return;

    const std::vector<uint32_t> queued_before = producers();
    std::future<uint32_t> answer;
    if (copy) {
        answer = std::async(std::launch::async, [&] {
            const Kx7350_dr_buffer_board2board r = copy_from_the_peer(source, target);
            if (r.status != 0) return r.status;
            const kx7350_test::ClientOpen on_peer{sleeper.process, sleeper_on_peer};
            const uint32_t unloaded = kx7350_test::sync(on_peer, {r.event_id}, 30000).status;
            const uint32_t arrived = kx7350_test::sync(sleeper, {r.dest_event_id}, 30000).status;
            return unloaded != 0 ? unloaded : arrived;
        });
    } else {
        answer = load(sleeper, target, bytes);
    }
    EXPECT_TRUE(asleep(1)) << "the " << (copy ? "copy" : "load") << " did not sleep at the drain";
    EXPECT_EQ(producers(), queued_before) << "something was queued while the board drained";
    EXPECT_NE(answer.wait_for(0s), std::future_status::ready)
        << "it answered while the board drained";

    EXPECT_EQ(let_the_copy_run(), 0);
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u);
    ASSERT_TRUE(model().wait_idle(20s));
    if (copy) {
        EXPECT_EQ(rows_of(target, 64 * 64 * 16, 1, 0), bytes) << "the copy's bytes on board 0";
    } else {
        EXPECT_EQ(rows_of(target, 64, 64, 1024), bytes) << "the load's bytes";
    }
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

INSTANTIATE_TEST_SUITE_P(
    Drains, SleepsAtTheDrain,
    ::testing::Values(Case{"LoadWhileAResizeWaits", Drainer::resize, Sleeper::load},
                      Case{"CopyIntoABoardThatCompacts", Drainer::compaction, Sleeper::copy_in},
                      Case{"CopyIntoABoardThatResizes", Drainer::resize, Sleeper::copy_in}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- A reset of the render-work queue ends the drain ----

// Three requests sleep at the drain: a load into a buffer the compaction does not move, a render
// that copies between two untouched buffers, and the owner's load into the buffer in motion. The
// client's class reset throws the slide's copy away: the compaction answers 4 and the moved buffer
// is damaged. What slept and reaches nothing moved goes on with its bytes; the load into the
// damaged buffer answers 4.
TEST_F(DrainPromisesTest, AResetEndsTheDrainAndOnlyWorkOnTheDamagedBufferAnswersFour) {
    const uint32_t unmoved = at_the_bottom(sleeper);
    // Requests of one open run one at a time: the render comes from an open of its own.
    const Open renderer = open_client();
    const uint32_t volume = at_the_bottom(renderer);
    const uint32_t image = at_the_bottom(renderer);
    hold_a_compaction();
    if (HasFatalFailure()) return;

    const std::vector<uint8_t> loaded = pattern(64 * 64, 1);
    std::future<uint32_t> into_unmoved = load(sleeper, unmoved, loaded);
    const std::vector<uint8_t> pixels = pattern(16 * 16, 2);
    const uint64_t volume_at = address(volume);
    for (uint32_t y = 0; y < 16; ++y)
        ASSERT_TRUE(model().poke(volume_at + y * 1024, &pixels[y * 16], 16));
    std::future<uint32_t> rendered = std::async(std::launch::async, [&] {
        render_test::Render r;
        r.buffer(0, volume);
        r.buffer(1, image);
        r.record.written[0] = 1;
        // The view range, then the copy of Volume into Image0.
        r.list = {load_reg(0x6B0, 3), 0, 0x000F000F, load_reg(0x9B0, 1), 0x1F550000};
        const Kx7350_dr_render out = send(renderer, r);
        return out.status == 0 ? kx7350_test::sync(renderer, {out.render_id}, 30000).status
                               : out.status;
    });
    std::future<uint32_t> into_moving = load(owner, moving, pattern(64 * 64, 3));
    ASSERT_TRUE(asleep(3)) << "the three requests did not all sleep at the drain";

    // The class reset of the render-work queue, from an open with no request asleep.
    EXPECT_EQ(reset_the_render_work(open_client()), KX7350_DR_ERR_HW_HANG)
        << "the compaction whose copy was thrown away";
    // The engine recovers; only work queued after the reset is left for it.
    model().set_render_hang(false);

    ASSERT_EQ(into_moving.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(into_moving.get(), uint32_t(KX7350_DR_ERR_HW_HANG))
        << "the load into the buffer whose move failed";
    ASSERT_EQ(into_unmoved.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(into_unmoved.get(), 0u) << "the load into a buffer that did not move";
    ASSERT_EQ(rendered.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(rendered.get(), 0u) << "the render of untouched buffers";
    ASSERT_TRUE(model().wait_idle(20s));
    EXPECT_EQ(rows_of(unmoved, 64, 64, 1024), loaded) << "the load's bytes";
    EXPECT_EQ(rows_of(image, 16, 16, 1024), pixels) << "the render's bytes";
}

// ---- A buffer freed while it moves ----

// The owner closes its handle while its buffer moves: the free waits for the move, and the
// confirmation of the move frees it. Before any purge or further request could, its identifier
// names nothing: another client's attach is refused.
TEST_F(DrainPromisesTest, ABufferFreedWhileItMovesGoesOnceTheMoveIsConfirmed) {
    at_the_bottom(sleeper);
    hold_a_compaction();
    if (HasFatalFailure()) return;
    owner.process->close(owner.handle);
    EXPECT_TRUE(id_valid(moving)) << "a buffer in motion was freed";

    EXPECT_EQ(let_the_copy_run(), 0);
    EXPECT_EQ(kx7350_test::attach(sleeper, moving).status, KX7350_DR_ERR_BAD_ID)
        << "the buffer freed while it moved is still there";
    EXPECT_FALSE(id_valid(moving));
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// ---- A copy that a reset of its queue cut loose ----

// A reset of the render-work queue throws the drainer's blocks away, but not the copy the engine
// already runs: it still writes where it was to write once the engine goes on. Until the board's
// next full reset, nothing of another client's is placed there: a newcomer's buffer of the
// copy's size keeps its bytes when the late copy ends.
struct CutLoose {
    const char* name;
    Drainer drainer;
    buffer_descriptor copied;  // the size of what the copy writes
};
void PrintTo(const CutLoose& c, std::ostream* os) {
    *os << c.name;
}

class CutLooseCopy : public DrainPromisesTest, public ::testing::WithParamInterface<CutLoose> {
  protected:
    void hold_a_small_compaction() {
        const std::function<int32_t()> compaction = a_small_compaction();
        ASSERT_FALSE(HasFailure()) << "the set-up";
        model().set_render_hang(true);
        drained = std::async(std::launch::async, compaction);
        ASSERT_TRUE(kx7350_test::eventually(
            [&] { return logged("Waiting for renders to complete."); }, 20000ms))
            << "the compaction never came to wait for its fence";
    }
};

TEST_P(CutLooseCopy, WritesNothingOfAnotherClientsOnceItEndsLate) {
    const CutLoose& c = GetParam();
    if (c.drainer == Drainer::compaction)
        hold_a_small_compaction();
    else
        hold_a_resize();
    if (HasFatalFailure()) return;
    EXPECT_EQ(reset_the_render_work(open_client()), KX7350_DR_ERR_HW_HANG);
    // The owner of the moved buffer goes: it frees what it holds.
    owner.process->close(owner.handle);

    const Open newcomer = open_client();
    const uint32_t fresh = kx7350_test::allocate_id(newcomer, c.copied);
    const uint64_t at = address(fresh);
    uint32_t size = 0;
    inspect([&](per_device* p) { size = p->hwmem.buffer_info[fresh & 0xFF].buffer_record->size; });
    const std::vector<uint8_t> bytes = pattern(size, 11);
    ASSERT_TRUE(model().poke(at, bytes.data(), size));

    model().set_render_hang(false);
    ASSERT_TRUE(model().wait_idle(20s));
    std::vector<uint8_t> seen(size);
    ASSERT_TRUE(model().peek(at, seen.data(), size));
    EXPECT_TRUE(seen == bytes) << "the late copy wrote into the newcomer's buffer at " << at;
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

INSTANTIATE_TEST_SUITE_P(
    ClassResets, CutLooseCopy,
    ::testing::Values(CutLoose{"Compaction", Drainer::compaction, descriptor(1, 0, 1024, 4096)},
                      CutLoose{"Resize", Drainer::resize, descriptor(2, 0, 64, 32, 8)}),
    [](const ::testing::TestParamInfo<CutLoose>& info) { return std::string(info.param.name); });

// ---- A full reset once a class reset has cut a resize's copy loose ----

// The load and unload queue lags behind the fence's words while the render engine holds the
// resize's copy; a class reset of the render-work queue cuts the copy loose, and a full reset (the
// client's, or the driver's own after an error interrupt) follows before the engine runs again.
// The full reset stops the copy for good: once every client has gone, nothing of the board is held
// and one buffer takes the whole board.
enum class FullReset { request, error_interrupt };
struct AfterCutLoose {
    const char* name;
    FullReset reset;
};
void PrintTo(const AfterCutLoose& c, std::ostream* os) {
    *os << c.name;
}

class FullResetAfterACutLooseCopy : public DrainPromisesTest,
                                    public ::testing::WithParamInterface<AfterCutLoose> {};

TEST_P(FullResetAfterACutLooseCopy, LeavesNothingOfTheBoardHeld) {
    model().hang_queue(0);  // the queue of loads and unloads, which gets the fence's words
    hold_a_resize();
    if (HasFatalFailure()) return;
    const Open resetting = open_client();
    // The resize learns that its copy was thrown away; the copy stays held for the driver.
    EXPECT_EQ(reset_the_render_work(resetting), KX7350_DR_ERR_HW_HANG);
    EXPECT_EQ(driver_held().size(), 1u) << "the region the copy may still write";

    if (GetParam().reset == FullReset::request) {
        Kx7350_dr_hw_reset reset{};
        reset.full = 1;
        ASSERT_EQ(request(resetting.handle, KX7350_DR_IOCTL_HW_RESET, &reset, resetting.process),
                  STATUS_SUCCESS);
        EXPECT_EQ(reset.status, 0u);
    } else {
        // The driver's own full reset pulses Reset twice: hard, then soft with the interrupts on.
        const uint32_t resets = board_resets();
        model().raise_interrupt(KX7350_INT_PCI_ERROR);
        ASSERT_TRUE(kx7350_test::eventually([&] { return board_resets() >= resets + 2; }, 20000ms))
            << "no full reset";
    }
    model().set_render_hang(false);
    model().release_queue(0);
    ASSERT_TRUE(model().wait_idle(20s));

    sleeper.process->close(sleeper_on_peer);
    for (const Open* o : std::initializer_list<const Open*>{&owner, &drainer, &sleeper, &resetting})
        o->process->close(o->handle);
    EXPECT_TRUE(driver_held().empty()) << "the driver still holds board memory";
    const Open last = open_client();
    EXPECT_EQ(alloc(last, descriptor(2, 0, 1024, 1024, 128)).status, 0) << "a buffer of the whole board";
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

INSTANTIATE_TEST_SUITE_P(
    ClassResets, FullResetAfterACutLooseCopy,
    ::testing::Values(AfterCutLoose{"ClientsFullReset", FullReset::request},
                      AfterCutLoose{"ErrorInterrupt", FullReset::error_interrupt}),
    [](const ::testing::TestParamInfo<AfterCutLoose>& info) {
        return std::string(info.param.name);
    });

// ---- A full reset before the drainer queues its copy ----

// Another client's load stands in the load and unload queue, which the board holds, as the drainer
// begins: the resize waits for that queue to start the load, the compaction for the load's event.
// A full reset ends that wait (the load answers 4), and the drainer queues its copy on the
// restarted render-work queue, where the engine, hung across the reset, takes it. Then a class
// reset of the render work cuts the copy loose, or the fence gives up. The full reset came before
// the copy was queued and stopped nothing of it: the region it writes stays held until the
// board's next full reset, and a newcomer's buffers keep their bytes when the late copy ends.
enum class EarlyReset { request, memory_request, error_interrupt };
struct ResetFirst {
    const char* name;
    Drainer drainer;
    EarlyReset reset;
    bool fence_gives_up;      // else a class reset of the render work ends the drainer
    buffer_descriptor piece;  // the newcomer's buffers
    uint8_t pieces;           // how many, at most (a placement that needs a compaction would wait
                              // for the hung engine)
};
void PrintTo(const ResetFirst& c, std::ostream* os) {
    *os << c.name;
}

class ResetBeforeTheCopy : public DrainPromisesTest, public ::testing::WithParamInterface<ResetFirst> {
  protected:
    // Where the fence gives up, busy stalls run at a quarter of their time: its 20000 polls, and
    // those of the drainer's wait for the held queue, take some 5 s.
    void SetUp() override { start_pair(GetParam().fence_gives_up ? 0.25 : 1.0, 30000); }

    void full_reset(const Open& o) {
        const EarlyReset how = GetParam().reset;
        if (how == EarlyReset::error_interrupt) {
            // The driver's own full reset pulses Reset twice: hard, then soft with the interrupts on.
            const uint32_t resets = board_resets();
            model().raise_interrupt(KX7350_INT_PCI_ERROR);
            EXPECT_TRUE(kx7350_test::eventually([&] { return board_resets() >= resets + 2; }, 20000ms))
                << "no full reset";
            return;
        }
        Kx7350_dr_hw_reset reset{};
        reset.full = 1;
        reset.memory = how == EarlyReset::memory_request ? 1 : 0;
        ASSERT_EQ(request(o.handle, KX7350_DR_IOCTL_HW_RESET, &reset, o.process), STATUS_SUCCESS);
        EXPECT_EQ(reset.status, 0u);
    }
};

TEST_P(ResetBeforeTheCopy, StopsNothingOfTheCopyAndANewcomersBuffersKeepTheirBytes) {
    const ResetFirst& c = GetParam();
    const bool resize = c.drainer == Drainer::resize;
    const uint32_t target = at_the_bottom(sleeper);
    const std::function<int32_t()> drain =
        resize ? a_resize(kx7350_test::allocate_id(drainer, descriptor(2, 0, 32, 32, 8)))
               : a_small_compaction(108);
    ASSERT_FALSE(HasFailure()) << "the set-up";

    // The load is queued, and held, before the drainer begins.
    model().hang_queue(0);  // until the full reset
    const std::vector<uint32_t> queued_before = producers();
    std::future<uint32_t> held_load = load(sleeper, target, pattern(64 * 64, 7));
    ASSERT_TRUE(kx7350_test::eventually([&] { return producers()[0] != queued_before[0]; }))
        << "the load was not queued";
    model().set_render_hang(true, true);
    drained = std::async(std::launch::async, drain);
    // Written with the board held, just before the drainer lets it go to wait for queue 0.
    const char* waiting = resize ? "temporary buffer ID" : "Waiting for events to finish in queue 0.";
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged(waiting); }, 20000ms))
        << "the drainer never came to wait for the held queue";

    const Open resetting = open_client();
    full_reset(resetting);
    ASSERT_EQ(held_load.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(held_load.get(), uint32_t(KX7350_DR_ERR_HW_HANG)) << "the load the full reset threw away";
    const char* fencing = resize ? "Waiting for render/copy to complete." : "Waiting for renders to complete.";
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged(fencing); }, 20000ms))
        << "the drainer never queued its copy after the full reset";
    if (c.fence_gives_up) {
        ASSERT_EQ(drained.wait_for(kDeadline), std::future_status::ready);
        EXPECT_EQ(drained.get(), KX7350_DR_ERR_LIMIT) << "the drainer whose fence gave up";
    } else {
        EXPECT_EQ(reset_the_render_work(resetting), KX7350_DR_ERR_HW_HANG)
            << "the drainer whose copy was cut loose";
    }
    if (resize) {
        EXPECT_EQ(driver_held().size(), 1u) << "the region the late copy may still write";
    }
    // The owner of the moved buffer goes: it frees what it holds.
    owner.process->close(owner.handle);

    const Open newcomer = open_client();
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> placed;
    for (uint8_t i = 0; i < c.pieces; ++i) {
        const Kx7350_dr_buffer_attach a = alloc(newcomer, c.piece);
        if (a.status != 0) break;
        uint32_t size = 0;
        inspect([&](per_device* p) { size = p->hwmem.buffer_info[a.buffer_id & 0xFF].buffer_record->size; });
        placed.emplace_back(address(a.buffer_id), pattern(size, static_cast<uint8_t>(40 + i)));
        ASSERT_TRUE(model().poke(placed.back().first, placed.back().second.data(), size));
    }
    ASSERT_FALSE(placed.empty()) << "the newcomer placed nothing";

    model().set_render_hang(false);
    ASSERT_TRUE(model().wait_idle(20s));
    for (const auto& [at, bytes] : placed) {
        std::vector<uint8_t> seen(bytes.size());
        ASSERT_TRUE(model().peek(at, seen.data(), seen.size()));
        EXPECT_TRUE(seen == bytes) << "the late copy wrote into the newcomer's buffer at " << at;
    }
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

INSTANTIATE_TEST_SUITE_P(
    ClassResets, ResetBeforeTheCopy,
    ::testing::Values(
        ResetFirst{"ResizeAfterAClientsFullReset", Drainer::resize, EarlyReset::request, false,
                   descriptor(1, 0, 64, 64), 8},
        ResetFirst{"ResizeAfterAClientsMemoryReset", Drainer::resize, EarlyReset::memory_request, false,
                   descriptor(1, 0, 64, 64), 8},
        ResetFirst{"ResizeAfterAnErrorInterrupt", Drainer::resize, EarlyReset::error_interrupt, false,
                   descriptor(1, 0, 64, 64), 8},
        ResetFirst{"ResizeWhoseFenceGivesUpAfterAFullReset", Drainer::resize, EarlyReset::request, true,
                   descriptor(1, 0, 64, 64), 8},
        ResetFirst{"CompactionAfterAClientsFullReset", Drainer::compaction, EarlyReset::request, false,
                   descriptor(1, 0, 1024, 4096), 1},
        ResetFirst{"CompactionWhoseFenceGivesUpAfterAFullReset", Drainer::compaction, EarlyReset::request, true,
                   descriptor(1, 0, 1024, 4096), 1}),
    [](const ::testing::TestParamInfo<ResetFirst>& info) { return std::string(info.param.name); });

// ---- A drain behind a copy whose other half makes progress on the peer ----

// Both halves of the dual board are healthy. Board 1's load and unload queue works slowly through
// another client's loads, and a copy from board 1 into board 0 follows them: its half on board 0's
// load queue waits for board 1's done flag, which comes only after the loads. A resize on board 0
// then drains the board; its fence passes at once and its words land on board 0's load queue
// behind the copy's half, which stands still for longer than the fence's own bound (busy stalls
// run at a twentieth of their time here). No queue is hung: the resize completes, neither board is
// reset, and the copy and every load complete with their bytes.
class HealthyPairTest : public DrainPromisesTest {
  protected:
    void SetUp() override { start_pair(0.05, 60000); }
};

TEST_F(HealthyPairTest, AResizeBehindAProgressingCopyFromThePeerResetsNeitherBoard) {
    const kx7350_test::ClientOpen on_peer{sleeper.process, sleeper_on_peer};
    const uint32_t target = at_the_bottom(sleeper, descriptor(2, 0, 64, 64, 1024));
    const uint32_t source = kx7350_test::allocate_id(on_peer, descriptor(2, 0, 64, 64, 16), kShareAll);
    const std::vector<uint8_t> copied = pattern(64 * 64 * 16, 9);
    ASSERT_TRUE(machine->board(1).poke(
        kx7350_test::buffer_address<KX7350_MODULE_HWMEM>(*machine, board_record(1), source),
        copied.data(), copied.size()));
    const uint32_t cube = kx7350_test::allocate_id(drainer, descriptor(2, 0, 32, 32, 8));
    const std::vector<uint8_t> cube_bytes = pattern(32 * 32 * 8, 4);
    ASSERT_TRUE(model().poke(address(cube), cube_bytes.data(), cube_bytes.size()));

    // Another client's loads on board 1, each word of the board slowed down.
    const Open loader = open_client();
    const kx7350_test::ClientOpen loader_on_peer{loader.process,
                                                 kx7350_test::open_board(*loader.process, 1)};
    const uint32_t loaded = kx7350_test::allocate_id(loader_on_peer, descriptor(1, 0, 1024, 4096));
    machine->board(1).set_word_delay(std::chrono::milliseconds(40));
    std::vector<uint32_t> loads;
    std::vector<uint8_t> last_loaded;
    for (uint8_t i = 0; i < 12; ++i) {
        last_loaded = pattern(64 * 64, static_cast<uint8_t>(20 + i));
        const uint32_t host = loader.process->alloc(4096);
        ASSERT_TRUE(loader.process->write(host, last_loaded.data(), 4096));
        const Kx7350_dr_buffer_load r = kx7350_test::ask(
            loader_on_peer, KX7350_DR_IOCTL_BUFFER_LOAD,
            kx7350_test::transfer_record(loaded, {0, 0, 0}, {64, 64, 1}, host, {64, 64, 1}, {0, 0, 0}));
        ASSERT_EQ(r.status, 0u);
        loads.push_back(r.event_id);
    }
    const Kx7350_dr_buffer_board2board copy = copy_from_the_peer(source, target);
    ASSERT_EQ(copy.status, 0u);

    const std::size_t mark = log().size();
    EXPECT_EQ(kx7350_test::resize(drainer, cube, descriptor(2, 0, 64, 32, 8)).status, 0);
    machine->board(1).set_word_delay(std::chrono::microseconds(0));

    for (const uint32_t id : loads) EXPECT_EQ(kx7350_test::sync(loader_on_peer, {id}, 30000).status, 0u);
    EXPECT_EQ(kx7350_test::sync(on_peer, {copy.event_id}, 30000).status, 0u) << "the copy's unload";
    EXPECT_EQ(kx7350_test::sync(sleeper, {copy.dest_event_id}, 30000).status, 0u) << "the copy's load";
    ASSERT_TRUE(model().wait_idle(20s));
    ASSERT_TRUE(machine->board(1).wait_idle(20s));
    for (const char* line : {"Resetting the hardware", "resetting the hardware", "lost their halves",
                             "leaves its board-to-board copies"})
        EXPECT_FALSE(logged_since(mark, line)) << line;
    EXPECT_EQ(rows_of(target, 64 * 64 * 16, 1, 0), copied) << "the copy's bytes on board 0";
    EXPECT_EQ(rows_of(loaded, 64, 64, 1024, 1), last_loaded) << "the last load's bytes on board 1";
    // The cube's 256 rows of 32 bytes, now 64 bytes apart.
    EXPECT_EQ(rows_of(cube, 32, 256, 64), cube_bytes) << "the resized cube's bytes";
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

// ---- A buffer freed while it is resized ----

// The owner of a cube lets the drainer resize it, and closes its handle while the resize waits for
// its fence: nothing else holds the cube, so it is freed, and the sleeper's allocation takes its
// identifier slot. Once the fence passes, the resize finds its buffer gone and answers 7, and gives
// its new region back; the buffer in the slot keeps its identifier, its place and its bytes.
TEST_F(DrainPromisesTest, AResizeWhoseBufferIsFreedUnderItsFenceLeavesTheSlotsNewBufferAlone) {
    const uint32_t cube = kx7350_test::allocate_id(owner, descriptor(2, 0, 32, 32, 8),
                                                   kShareAll | KX7350_PERMISSION_RESIZE);
    hold_the_resize_of(cube);
    if (HasFatalFailure()) return;
    owner.process->close(owner.handle);
    EXPECT_FALSE(id_valid(cube)) << "the cube outlived its owner's handle";
    const uint32_t taker = kx7350_test::allocate_id(sleeper, descriptor(1, 0, 1024, 64));
    ASSERT_EQ(taker & 0xFF, cube & 0xFF)
        << "the set-up: the new buffer takes the cube's identifier slot";
    const uint32_t at = address(taker);
    const std::vector<uint8_t> bytes = pattern(64 * 1024, 11);
    ASSERT_TRUE(model().poke(at, bytes.data(), bytes.size()));

    EXPECT_EQ(let_the_copy_run(), KX7350_DR_ERR_BAD_ID) << "the resize of a buffer freed under it";
    ASSERT_TRUE(model().wait_idle(20s));
    EXPECT_FALSE(id_valid(cube));
    EXPECT_TRUE(id_valid(taker));
    EXPECT_EQ(address(taker), at) << "the buffer in the cube's slot moved";
    EXPECT_EQ(rows_of(taker, 64 * 1024, 1, 0), bytes)
        << "the bytes of the buffer in the cube's slot";
    EXPECT_EQ(load(sleeper, taker, pattern(64 * 64, 12)).get(), 0u) << "a load into it";
    inspect([&](per_device* p) { hwmem_test::expect_consistent(p); });
}

}  // namespace
}  // namespace drain_promises_test
