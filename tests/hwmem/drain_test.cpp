// The board's drain. A client whose request waits for other clients' work on the board (a
// compaction waiting for the queues to go idle, a resize waiting for the load queue to reach the
// blocks before its copy, a transfer waiting for room in a queue whose blocks carry no event yet,
// a compaction's or resize's own copies waiting for room in a full queue) must not hold the board
// meanwhile: a third client's request that queues nothing goes on at once. While a compaction's
// copies are not yet confirmed, other clients reach nothing in motion: the moved buffer is not
// mapped or freed, nothing is placed where the copies reach, and work that would queue waits for
// the drain's end, then looks again at its buffers; a reset ends the drain early.
//
// A queue, or the render engine, is held by the model; the blocked request waits as long as it
// is held, up to its own limits (15 to 20 s). In the stall tests the third client's cheap
// requests are timed: this is the one place where the suite asserts a time, with a bound far
// above what they take when nothing holds the board and far below the blocked request's limits.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hwmem_fixture.h"
#include "tests/support/buffers.h"
#include "tests/support/waits.h"
#include "tests/support/work.h"

namespace hwmem_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kLoadQueue = 0;
constexpr auto kStallBound = 10s;

class DrainTest : public HwmemTest {
public:
    using HwmemTest::alloc;
    using HwmemTest::portal_map;
    using HwmemTest::detach;
    using HwmemTest::bytes;
    using ShellTest::machine;
    using ShellTest::request;
    // `queue_timeout_ms`: the queues' time-outs, the blocked requests' own limits, far beyond the
    // bound. `stall_scale`: how long the busy stalls really take, as a part of what they ask.
    void start(uint32_t workaround_level, uint32_t revision = 2, uint32_t queue_timeout_ms = 30000,
               double stall_scale = 1.0) {
        platform::MachineConfig config;
        config.stall_scale = stall_scale;
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128});
        config.parameters["ForcePCIRev"] = platform::RegistryValue::dword(revision);
        config.parameters["DMAWorkaroundLevel"] = platform::RegistryValue::dword(workaround_level);
        for (const char* name : {"DMAInTimeout", "RenderTimeout", "DMAOutTimeout"})
            config.parameters[name] = platform::RegistryValue::dword(queue_timeout_ms);
        boot(1, std::move(config));
        pdev = board_record(0);
        waiting = open_client();
        blocked = open_client();
        third = open_client();
    }

    uint32_t buffer(const Open& o, const buffer_descriptor& d) { return kx7350_test::allocate_id(o, d); }
    // A load of the block `width` x `rows` of bytes into the buffer, from fresh client memory of
    // `pitch` bytes a row.
    Kx7350_dr_buffer_load load(const Open& o, uint32_t id, int32_t width, int32_t rows, int32_t pitch) {
        const uint32_t host = o.process->alloc(uint32_t(pitch) * uint32_t(rows));
        return kx7350_test::ask(o, KX7350_DR_IOCTL_BUFFER_LOAD,
                                kx7350_test::transfer_record(id, {0, 0, 0}, {width, rows, 1}, host, {pitch, rows, 1},
                                                             {0, 0, 0}));
    }
    Kx7350_dr_sync sync(const Open& o, uint32_t event_id) { return kx7350_test::sync(o, {event_id}, 30000); }
    // A reset request sent through `o`, of all classes and the board (`full`) or of the render
    // class: its status.
    uint32_t reset(const Open& o, bool full) {
        Kx7350_dr_hw_reset what{};
        (full ? what.full : what.render) = 1;
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_HW_RESET, &what, o.process), STATUS_SUCCESS);
        return what.status;
    }
    bool logged(const std::vector<const char*>& lines) {
        const std::string text = log();
        for (const char* line : lines)
            if (text.find(line) != std::string::npos) return true;
        return false;
    }

    // The third client's requests that queue nothing: the queue state, the configuration and an
    // allocation that fits as it is. The longest of them, and their statuses.
    // `with_allocation` false on a board with no room to spare.
    std::chrono::steady_clock::duration cheap_requests(std::vector<uint32_t>* statuses, bool with_allocation = true) {
        std::chrono::steady_clock::duration longest{};
        auto timed = [&](auto&& send) {
            const auto start = std::chrono::steady_clock::now();
            statuses->push_back(send());
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
        };
        timed([&] {
            auto state = std::make_unique<Kx7350_diag_queue_status>();
            EXPECT_EQ(request(third.handle, KX7350_DR_IOCTL_DIAG_QUEUE_STATE, state.get(), third.process), STATUS_SUCCESS);
            return state->status;
        });
        timed([&] {
            Kx7350_dr_configuration configuration{};
            EXPECT_EQ(request(third.handle, KX7350_DR_IOCTL_CONFIGURATION_GET, &configuration, third.process),
                      STATUS_SUCCESS);
            return configuration.status;
        });
        if (with_allocation) timed([&] { return uint32_t(alloc(third, descriptor(0, 0, 4096)).status); });
        return longest;
    }

    Open waiting, blocked, third;
};

// What the blocked client does, with the line the driver writes once it waits, and what it
// answers once the load queue runs again.
struct Blocker {
    const char* name;
    uint32_t workaround_level;
    // Sets up and returns the request to run in its own thread.
    std::function<uint32_t()> (*prepare)(DrainTest& t);
    std::vector<const char*> waiting_lines;  // one of them is written once it waits
};

// Three 32 MB buffers from the bottom of a 128 MB board, the lowest one stale, and a 48 MB
// allocation, which fits only once the other two slide down: it compacts, and the compaction
// waits for the queues to go idle behind the held load.
std::function<uint32_t()> compaction(DrainTest& t) {
    const uint32_t target = t.buffer(t.waiting, descriptor(1, 0, 64, 64));
    std::vector<uint32_t> thirds;
    for (int i = 0; i < 3; ++i) thirds.push_back(t.buffer(t.blocked, descriptor(1, 0, 1024, 32768)));
    EXPECT_EQ(t.detach(t.blocked, thirds[0]), 0);
    t.machine->board(0).hang_queue(kLoadQueue);
    EXPECT_EQ(t.load(t.waiting, target, 64, 64, 64).status, 0u);
    return [&t] { return uint32_t(t.alloc(t.blocked, descriptor(1, 0, 1024, 49152)).status); };
}

// A resize whose copy must follow the load queue's blocks: it waits until that queue has started
// them, behind the held load.
std::function<uint32_t()> resize(DrainTest& t) {
    const uint32_t cube = t.buffer(t.blocked, descriptor(2, 0, 32, 32, 8));
    const uint32_t target = t.buffer(t.waiting, descriptor(1, 0, 64, 64));
    t.machine->board(0).hang_queue(kLoadQueue);
    EXPECT_EQ(t.load(t.waiting, target, 64, 64, 64).status, 0u);
    return [&t, cube] {
        Kx7350_dr_buffer_attach r{};
        r.status = -1;
        r.buffer_id = cube;
        r.buffer_descriptor = descriptor(2, 0, 64, 32, 8);
        EXPECT_EQ(t.request(t.blocked.handle, KX7350_DR_IOCTL_BUFFER_RESIZE, &r, t.blocked.process), STATUS_SUCCESS);
        return uint32_t(r.status);
    };
}

// A 64 MB load from client pages of which no two neighbours are adjacent, a pair each: its chunks
// fill the held load queue's command area, and none carries an event until the last, so nothing
// pending wakes its wait for room.
std::function<uint32_t()> chunked_load(DrainTest& t) {
    const uint32_t volume = t.buffer(t.blocked, descriptor(1, 0, 1024, 65536));
    t.machine->set_frame_placement(platform::FramePlacement::scattered);
    t.machine->board(0).hang_queue(kLoadQueue);
    return [&t, volume] {
        const Kx7350_dr_buffer_load r = t.load(t.blocked, volume, 1024, 65536, 1024);
        if (r.status == 0) {
            EXPECT_EQ(t.sync(t.blocked, r.event_id).status, 0u);
        }
        return r.status;
    };
}

class DrainStall : public DrainTest, public ::testing::WithParamInterface<Blocker> {};

TEST_P(DrainStall, RequestsThatQueueNothingGoOnWhileAnotherWaitsForTheBoard) {
    const Blocker& b = GetParam();
    start(b.workaround_level);
    const std::function<uint32_t()> blocked_request = b.prepare(*this);
    std::future<uint32_t> answer = std::async(std::launch::async, blocked_request);
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged(b.waiting_lines); }, 20000ms))
        << "the blocked request never came to wait";

    std::vector<uint32_t> statuses;
    const auto longest = cheap_requests(&statuses);
    machine->board(0).release_queue(kLoadQueue);
    EXPECT_LT(longest, kStallBound) << "a request that queues nothing waited "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                    << " ms for the board";
    EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 0, 0}));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u) << "the blocked request completes once the queue runs";
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    inspect([&](per_device* p) { expect_consistent(p); });
}

void PrintTo(const Blocker& b, std::ostream* os) { *os << b.name; }

INSTANTIATE_TEST_SUITE_P(
    Waits, DrainStall,
    ::testing::Values(Blocker{"Compaction", 2, compaction, {"Waiting for events to finish in queue 0."}},
                      Blocker{"Resize", 2, resize, {"temporary buffer ID"}},
                      Blocker{"ChunkedLoad", 2, chunked_load,
                              {"Command Queue Full, busy waiting", "Command queue 0 full, going to sleep"}}),
    [](const ::testing::TestParamInfo<Blocker>& info) { return std::string(info.param.name); });


// The waits of the driver's own blocks. A compaction's or resize's copies, and the words around
// them, need room on the queue that runs them; when that queue is full of other clients' work, or
// of the compaction's own copies behind a hung render engine, the driver waits for the room with
// the board let go, as it waits for its fence: a third client's requests that queue nothing go on
// at once, and once the queue runs again the blocked request completes with every buffer's bytes
// in place. The queues' time-outs (15 s) are far above the bound.
constexpr unsigned kRenderQueue = 2;
constexpr auto kOwnWorkBound = 3s;
constexpr uint32_t kQueueTimeoutMs = 15000;

// Bytes that tell one buffer and one round from another.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 12)) | 1);
    return out;
}

class OwnCopies : public DrainTest {
public:
    // A buffer whose bytes the test looks at once the board runs again: its client, its box.
    struct Kept {
        Open* owner;
        uint32_t id;
        kx7350_test::Xyz box;
        std::vector<uint8_t> bytes;
    };

    // The box of `bytes` at the start of buffer `id`, loaded through `o` and waited for: the
    // load's status, or its sync's.
    uint32_t put(const Open& o, uint32_t id, kx7350_test::Xyz box, const std::vector<uint8_t>& bytes) {
        const uint32_t host = o.process->alloc(uint32_t(bytes.size()));
        o.process->write(host, bytes.data(), uint32_t(bytes.size()));
        const Kx7350_dr_buffer_load r = kx7350_test::ask(
            o, KX7350_DR_IOCTL_BUFFER_LOAD, kx7350_test::transfer_record(id, {0, 0, 0}, box, host, box, {0, 0, 0}));
        const uint32_t status = r.status == 0 ? sync(o, r.event_id).status : r.status;
        o.process->free(host);
        return status;
    }
    // The box at `at` unloaded through `o`; empty when the unload or its sync failed.
    std::vector<uint8_t> get(const Open& o, uint32_t id, kx7350_test::Xyz box,
                             kx7350_test::Xyz at = {0, 0, 0}) {
        const uint32_t n = uint32_t(box.x) * uint32_t(box.y) * uint32_t(box.z);
        const uint32_t host = o.process->alloc(n);
        const Kx7350_dr_buffer_load r =
            kx7350_test::ask(o, KX7350_DR_IOCTL_BUFFER_UNLOAD,
                             kx7350_test::transfer_record(id, at, box, host, box, {0, 0, 0}));
        std::vector<uint8_t> out;
        if (r.status == 0 && sync(o, r.event_id).status == 0) {
            out.resize(n);
            o.process->read(host, out.data(), n);
        }
        o.process->free(host);
        return out;
    }
    // A buffer of `owner`'s with a pattern loaded into its box, kept for the last look.
    uint32_t kept_buffer(Open& owner, const buffer_descriptor& d, kx7350_test::Xyz box) {
        const uint32_t id = buffer(owner, d);
        std::vector<uint8_t> bytes = pattern(std::size_t(box.x) * box.y * box.z, uint32_t(kept.size()) + 1);
        EXPECT_EQ(put(owner, id, box, bytes), 0u);
        kept.push_back({&owner, id, box, std::move(bytes)});
        return id;
    }

    // The waiting client queues `work` (answering its status) in a thread of its own until one of
    // them sleeps for room in `queue`; the rest follow once the queue runs.
    void fill_until_asleep(unsigned queue, uint32_t most, std::function<uint32_t(uint32_t)> work) {
        filler = std::async(std::launch::async, [work, most] {
            std::vector<uint32_t> statuses;
            for (uint32_t i = 0; i < most; ++i) statuses.push_back(work(i));
            return statuses;
        });
        const std::string asleep = "Command queue " + std::to_string(queue) + " full, going to sleep";
        EXPECT_TRUE(kx7350_test::eventually([&] { return log().find(asleep) != std::string::npos; }, 20000ms))
            << "the waiting client never filled queue " << queue;
    }
    // An empty render of the waiting client: its block and nothing else.
    uint32_t empty_render() {
        const Kx7350_dr_all_buffers_data set = kx7350_test::empty_buffer_set();
        const uint32_t at = waiting.process->alloc(sizeof set);
        waiting.process->write(at, &set, sizeof set);
        const Kx7350_dr_render r = kx7350_test::ask(waiting, KX7350_DR_IOCTL_RENDER, kx7350_test::render_record(at));
        waiting.process->free(at);
        return r.status;
    }

    std::vector<Kept> kept;
    std::future<std::vector<uint32_t>> filler;
};

// What the blocked client does, on which board, and how the test lets the board run again.
struct OwnWork {
    const char* name;
    uint32_t revision;
    std::function<uint32_t()> (*prepare)(OwnCopies& t);
    void (*release)(OwnCopies& t);
    bool room_to_spare;  // the third client's small allocation fits without a compaction
};

// The resize of a 32 x 32 x 8 buffer to 64 wide: its copy goes on the render-work queue (queue 2
// of a revision 2 board), held by the board and full of the waiting client's renders.
std::function<uint32_t()> resize_behind_renders(OwnCopies& t) {
    const uint32_t cube = t.kept_buffer(t.blocked, descriptor(2, 0, 32, 32, 8), {32, 32, 8});
    t.machine->board(0).hang_queue(kRenderQueue);
    t.fill_until_asleep(kRenderQueue, 200, [&t](uint32_t) { return t.empty_render(); });
    return [&t, cube] {
        return uint32_t(kx7350_test::resize(t.blocked, cube, descriptor(2, 0, 64, 32, 8)).status);
    };
}

// The same on a revision 1 board, whose render work (and so the copy) shares queue 0 with the
// loads: the queue is held and full of the waiting client's loads into twelve buffers of its own.
std::function<uint32_t()> resize_behind_loads(OwnCopies& t) {
    const uint32_t cube = t.kept_buffer(t.blocked, descriptor(2, 0, 32, 32, 8), {32, 32, 8});
    std::vector<uint32_t> targets;
    for (int i = 0; i < 12; ++i) targets.push_back(t.buffer(t.waiting, descriptor(1, 0, 64, 64)));
    const uint32_t host = t.waiting.process->alloc(4096);
    t.machine->board(0).hang_queue(kLoadQueue);
    t.fill_until_asleep(kLoadQueue, 180, [&t, targets, host](uint32_t i) {
        const Kx7350_dr_buffer_load r = kx7350_test::ask(
            t.waiting, KX7350_DR_IOCTL_BUFFER_LOAD,
            kx7350_test::transfer_record(targets[i / 15], {0, 0, 0}, {64, 64, 1}, host, {64, 64, 1}, {0, 0, 0}));
        return r.status;
    });
    return [&t, cube] {
        return uint32_t(kx7350_test::resize(t.blocked, cube, descriptor(2, 0, 64, 32, 8)).status);
    };
}

// A full 128 MB board with two 4 KB holes, the buffers around them kept for the last look. The 64
// MB buffer at the bottom is `bottom_owner`'s, and its identifier the answer.
uint32_t board_with_two_holes(OwnCopies& t, const kx7350_test::ClientOpen& bottom_owner) {
    // From the bottom, placed upward: 64 MB and 64432 KB that stay where they are.
    const uint32_t bottom = t.buffer(bottom_owner, descriptor(1, 0, 1024, 65536));
    t.buffer(t.blocked, descriptor(1, 0, 1024, 64432));
    // From the top down, placed downward: the rest of the board, 1104 KB.
    t.kept_buffer(t.third, descriptor(1, 0, 64, 64), {64, 64, 1});
    t.kept_buffer(t.blocked, descriptor(0, 0, 65536), {65536, 1, 1});
    const uint32_t upper_hole = t.buffer(t.blocked, descriptor(0, 0, 4096));
    t.kept_buffer(t.blocked, descriptor(1, 0, 1024, 1024), {1024, 1024, 1});
    const uint32_t lower_hole = t.buffer(t.blocked, descriptor(0, 0, 4096));
    t.kept_buffer(t.blocked, descriptor(0, 0, 4096), {4096, 1, 1});
    EXPECT_EQ(t.bytes(t.third).first, 0u) << "the board is full";
    EXPECT_EQ(t.detach(t.blocked, upper_hole), 0);
    EXPECT_EQ(t.detach(t.blocked, lower_hole), 0);
    return bottom;
}

// That board and an 8 KB allocation: the compaction slides the 1 MB buffer above the lower hole
// down by 4 KB in 256 overlapping copies of 4 KB, then the buffers above it (a 64 KB one of the
// blocked client's and the third client's 64 x 64 buffer) by 8 KB. The render engine is hung, so
// the first copy never finishes and the others fill the queue behind it.
std::function<uint32_t()> compaction_behind_hung_engine(OwnCopies& t) {
    board_with_two_holes(t, t.blocked);
    t.machine->board(0).set_render_hang(true);
    return [&t] { return uint32_t(t.alloc(t.blocked, descriptor(0, 0, 8192)).status); };
}

void release_render_queue(OwnCopies& t) { t.machine->board(0).release_queue(kRenderQueue); }
void release_load_queue(OwnCopies& t) { t.machine->board(0).release_queue(kLoadQueue); }
void release_render_engine(OwnCopies& t) { t.machine->board(0).set_render_hang(false); }

class OwnCopiesStall : public OwnCopies, public ::testing::WithParamInterface<OwnWork> {};

TEST_P(OwnCopiesStall, RequestsThatQueueNothingGoOnWhileTheDriversOwnBlocksWaitForRoom) {
    const OwnWork& w = GetParam();
    start(2, w.revision, kQueueTimeoutMs);
    const std::function<uint32_t()> blocked_request = w.prepare(*this);
    std::future<uint32_t> answer = std::async(std::launch::async, blocked_request);
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged({"Command Queue Full, busy waiting"}); }, 20000ms))
        << "the blocked request's own blocks never came to wait for room";

    std::vector<uint32_t> statuses;
    const auto longest = cheap_requests(&statuses, w.room_to_spare);
    w.release(*this);
    EXPECT_LT(longest, kOwnWorkBound) << "a request that queues nothing waited "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                                      << " ms for the board";
    EXPECT_EQ(statuses, std::vector<uint32_t>(statuses.size(), 0));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u) << "the blocked request completes once the queue runs";
    EXPECT_FALSE(logged({"still full after busy wait"})) << "no queue counted as hung";
    if (filler.valid()) {
        ASSERT_EQ(filler.wait_for(60s), std::future_status::ready);
        const std::vector<uint32_t> filled = filler.get();
        EXPECT_EQ(filled, std::vector<uint32_t>(filled.size(), 0)) << "the waiting client's work";
    }
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    // Every buffer keeps its bytes, and takes new ones.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Kept& k = kept[i];
        EXPECT_EQ(get(*k.owner, k.id, k.box), k.bytes) << "buffer " << i << " after the blocked request";
        const std::vector<uint8_t> fresh = pattern(k.bytes.size(), 100 + uint32_t(i));
        EXPECT_EQ(put(*k.owner, k.id, k.box, fresh), 0u) << "a load into buffer " << i;
        EXPECT_EQ(get(*k.owner, k.id, k.box), fresh) << "buffer " << i << " takes new bytes";
    }
    inspect([&](per_device* p) { expect_consistent(p); });
}

void PrintTo(const OwnWork& w, std::ostream* os) { *os << w.name; }

INSTANTIATE_TEST_SUITE_P(
    OwnBlocks, OwnCopiesStall,
    ::testing::Values(OwnWork{"ResizeBehindRenders", 2, resize_behind_renders, release_render_queue, true},
                      OwnWork{"ResizeBehindLoadsOnRevision1", 1, resize_behind_loads, release_load_queue, true},
                      OwnWork{"CompactionBehindHungEngine", 2, compaction_behind_hung_engine, release_render_engine,
                              false}),
    [](const ::testing::TestParamInfo<OwnWork>& info) { return std::string(info.param.name); });

// The driver's own blocks wait for room for as long as the queue's own time-out allows, as a
// client's do, however far that lies beyond the bound of a fence's polls: a queue held for several
// such bounds (the busy stalls run at a twentieth of their time, a bound then lasts about a second)
// and far less than its time-out is no hung queue to them. Once it runs, the resize and the
// waiting client's renders complete.
TEST_F(OwnCopies, TheDriversOwnBlocksWaitForRoomUpToTheQueuesOwnTimeOut) {
    start(2, 2, 600000, 0.05);
    std::future<uint32_t> answer = std::async(std::launch::async, resize_behind_renders(*this));
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged({"Command Queue Full, busy waiting"}); }, 20000ms))
        << "the resize's copy never came to wait for room";
    std::this_thread::sleep_for(5s);  // the held queue, past some five bounds of a fence's polls
    EXPECT_FALSE(logged({"still full after busy wait"})) << "the queue counted as hung before its time-out";
    release_render_queue(*this);
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u) << "the resize";
    ASSERT_EQ(filler.wait_for(60s), std::future_status::ready);
    const std::vector<uint32_t> filled = filler.get();
    EXPECT_EQ(filled, std::vector<uint32_t>(filled.size(), 0)) << "the waiting client's renders";
    EXPECT_FALSE(logged({"esetting the hardware"}));
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    EXPECT_EQ(get(blocked, kept[0].id, kept[0].box), kept[0].bytes) << "the resized buffer's bytes";
    inspect([&](per_device* p) { expect_consistent(p); });
}

// After a compaction of board_with_two_holes that failed in the move of the 1 MB buffer: that
// buffer answers 4 (it is damaged); every other kept buffer, from the top down the third client's,
// the 64 KB one and the 4 KB one below the holes, keeps its bytes and takes new ones.
void only_the_buffer_in_motion_lost(OwnCopies& t) {
    for (std::size_t i = 0; i < t.kept.size(); ++i) {
        const OwnCopies::Kept& k = t.kept[i];
        if (i == 2) {
            EXPECT_EQ(t.get(*k.owner, k.id, k.box), std::vector<uint8_t>{})
                << "the buffer in motion is damaged";
            continue;
        }
        EXPECT_EQ(t.get(*k.owner, k.id, k.box), k.bytes)
            << "buffer " << i << ", which did not move";
        const std::vector<uint8_t> fresh = pattern(k.bytes.size(), 100 + uint32_t(i));
        EXPECT_EQ(t.put(*k.owner, k.id, k.box, fresh), 0u) << "a load into buffer " << i;
        EXPECT_EQ(t.get(*k.owner, k.id, k.box), fresh) << "buffer " << i << " takes new bytes";
    }
}

// A queue that stays full past its time-out is hung, also for the driver's own blocks: the queue's
// reset comes, the compaction answers 4, and of its buffers only the one whose move had begun is
// reported damaged; the buffers it had not reached yet keep their bytes and take new ones.
TEST_F(OwnCopies, AQueueFullPastItsTimeOutIsResetAndOnlyTheMovedBufferIsLost) {
    start(2, 2, 2000);
    const std::function<uint32_t()> compaction = compaction_behind_hung_engine(*this);
    EXPECT_EQ(compaction(), uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_TRUE(logged({"Command queue 2 still full after busy wait"}));
    machine->board(0).set_render_hang(false);
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    only_the_buffer_in_motion_lost(*this);
    inspect([&](per_device* p) { expect_consistent(p); });
}

// A class reset of the render-work queue, from another open, while the compaction's copies wait for
// room in it throws them away: the compaction learns of it as soon as it takes the board back,
// answers 4 and queues nothing more of them. The reset reaches no other queue: the waiting
// client's 40 MB load, whose first chunks the load queue had run before the compaction began its
// copies and whose next chunk sleeps at the drain, goes on once the compaction has answered, and
// its bytes land.
TEST_F(OwnCopies, AResetOfTheRenderQueueUnderTheCopiesEndsTheCompactionAndNothingElse) {
    start(2, 2, kQueueTimeoutMs);
    const uint32_t volume = board_with_two_holes(*this, waiting);
    machine->board(0).set_render_hang(true);
    // Client pages of which no two neighbours are adjacent, a pair each: the load's chunks fill
    // the held load queue, and none carries an event until the last.
    machine->set_frame_placement(platform::FramePlacement::scattered);
    // 40 MB of them: more pairs than the load queue's command area holds.
    constexpr int32_t kRows = 40960;
    const kx7350_test::Xyz whole{1024, kRows, 1};
    const std::vector<uint8_t> volume_bytes = pattern(kRows * 1024, 50);
    const uint32_t host = waiting.process->alloc(kRows * 1024);
    ASSERT_TRUE(waiting.process->write(host, volume_bytes.data(), kRows * 1024));
    machine->board(0).hang_queue(kLoadQueue);
    std::future<uint32_t> loaded = std::async(std::launch::async, [&] {
        const Kx7350_dr_buffer_load r = kx7350_test::ask(
            waiting, KX7350_DR_IOCTL_BUFFER_LOAD,
            kx7350_test::transfer_record(volume, {0, 0, 0}, whole, host, whole, {0, 0, 0}));
        return r.status == 0 ? sync(waiting, r.event_id).status : r.status;
    });
    ASSERT_TRUE(kx7350_test::eventually(
        [&] { return logged({"Command queue 0 full, going to sleep"}); }, 20000ms))
        << "the load never filled the load queue";

    std::future<uint32_t> compaction = std::async(std::launch::async, [this] {
        return uint32_t(alloc(blocked, descriptor(0, 0, 8192)).status);
    });
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged({"All events finished."}); }, 20000ms))
        << "the compaction never began to drain the board";
    machine->board(0).release_queue(kLoadQueue);
    ASSERT_TRUE(kx7350_test::eventually(
        [&] {
            return logged({"Command Queue Full, busy waiting"}) &&
                   logged({"Board is draining, waiting before queueing."});
        },
        20000ms))
        << "the copies never came to wait for room, or the load never slept at the drain";

    const Open fourth = open_client();
    EXPECT_EQ(reset(fourth, false), 0u);
    ASSERT_EQ(compaction.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(compaction.get(), uint32_t(KX7350_DR_ERR_HW_HANG))
        << "the compaction whose copies were thrown away";
    ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(loaded.get(), 0u) << "the load, whose queue was not reset";
    EXPECT_FALSE(logged({"still full after busy wait"})) << "no queue counted as hung";
    // The copy cut loose by the reset may finish only now: every fence that waits for it is over.
    machine->board(0).set_render_hang(false);
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    const std::size_t row = 1024;
    EXPECT_TRUE(get(waiting, volume, {1024, 64, 1}) ==
                std::vector<uint8_t>(volume_bytes.begin(), volume_bytes.begin() + 64 * row))
        << "the load's first rows";
    EXPECT_TRUE(get(waiting, volume, {1024, 64, 1}, {0, kRows - 64, 0}) ==
                std::vector<uint8_t>(volume_bytes.end() - 64 * row, volume_bytes.end()))
        << "the load's last rows, queued after the reset";
    only_the_buffer_in_motion_lost(*this);
    inspect([&](per_device* p) { expect_consistent(p); });
}

// Two drainers on one board: while a resize's copy waits for room behind the waiting client's
// renders, the third client's resize, or its allocation that needs a compaction, sleeps at the
// drain before it queues anything; once the queue runs both complete, every buffer's bytes in
// place.
struct SecondDrainer {
    const char* name;
    // Sets up the third client's buffers; answers its request, to run in its own thread.
    std::function<uint32_t()> (*prepare)(OwnCopies& t);
};

std::function<uint32_t()> second_resize(OwnCopies& t) {
    const uint32_t cube = t.kept_buffer(t.third, descriptor(2, 0, 32, 32, 8), {32, 32, 8});
    return [&t, cube] { return uint32_t(kx7350_test::resize(t.third, cube, descriptor(2, 0, 32, 64, 8)).status); };
}

// A 32 MB buffer above a stale one of 32 MB: an 80 MB allocation fits only once it slides down.
std::function<uint32_t()> second_compaction(OwnCopies& t) {
    const uint32_t stale = t.buffer(t.third, descriptor(1, 0, 1024, 32768));
    t.kept_buffer(t.third, descriptor(1, 0, 1024, 32768), {1024, 64, 1});
    EXPECT_EQ(t.detach(t.third, stale), 0);
    return [&t] { return uint32_t(t.alloc(t.third, descriptor(2, 0, 1024, 1024, 80)).status); };
}

class TwoDrainers : public OwnCopies, public ::testing::WithParamInterface<SecondDrainer> {};

TEST_P(TwoDrainers, TheSecondSleepsAtTheDrainAndBothComplete) {
    start(2, 2, kQueueTimeoutMs);
    const std::function<uint32_t()> second_request = GetParam().prepare(*this);
    std::future<uint32_t> first = std::async(std::launch::async, resize_behind_renders(*this));
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged({"Command Queue Full, busy waiting"}); }, 20000ms));
    const std::size_t sleeping = shell_test::count_of(log(), "Board is draining, waiting before queueing.");
    std::future<uint32_t> second = std::async(std::launch::async, second_request);
    EXPECT_TRUE(kx7350_test::eventually([&] {
        return shell_test::count_of(log(), "Board is draining, waiting before queueing.") > sleeping;
    }, 20000ms)) << "the second drainer does not wait for the first";
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    release_render_queue(*this);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0u) << "the first resize";
    ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(second.get(), 0u) << "the second drainer";
    ASSERT_EQ(filler.wait_for(60s), std::future_status::ready);
    const std::vector<uint32_t> filled = filler.get();
    EXPECT_EQ(filled, std::vector<uint32_t>(filled.size(), 0)) << "the waiting client's renders";
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(get(*kept[i].owner, kept[i].id, kept[i].box), kept[i].bytes) << "buffer " << i;
    inspect([&](per_device* p) { expect_consistent(p); });
}

void PrintTo(const SecondDrainer& d, std::ostream* os) { *os << d.name; }

INSTANTIATE_TEST_SUITE_P(OnOneBoard, TwoDrainers,
                         ::testing::Values(SecondDrainer{"Resize", second_resize},
                                           SecondDrainer{"Compaction", second_compaction}),
                         [](const ::testing::TestParamInfo<SecondDrainer>& info) { return std::string(info.param.name); });

// Work that slept for room in a full queue since before a compaction began meets the drain inside
// its wait for room. When the compaction then fails (a full reset under its fence throws its copies
// away), the buffers it moved are damaged, and that work, once it wakes, answers 4 for a damaged
// buffer, as work that met the drain before it asked for room does: never 0 into bytes that are
// gone. The 32 MB buffer A slides down over a stale one into the space a 40 MB allocation needs;
// the waiting client's twelve 4 MB buffers below stay where they are.
struct AsleepWork {
    const char* name;
    unsigned queue;
    // The blocked client's request on A, run in its own thread: its status, or its sync's.
    uint32_t (*run)(OwnCopies& t, uint32_t a);
};

uint32_t load_into(OwnCopies& t, uint32_t a) { return t.put(t.blocked, a, {64, 64, 1}, pattern(4096, 7)); }
uint32_t unload_of(OwnCopies& t, uint32_t a) {
    const uint32_t host = t.blocked.process->alloc(4096);
    const Kx7350_dr_buffer_load r = kx7350_test::ask(
        t.blocked, KX7350_DR_IOCTL_BUFFER_UNLOAD,
        kx7350_test::transfer_record(a, {0, 0, 0}, {64, 64, 1}, host, {64, 64, 1}, {0, 0, 0}));
    return r.status == 0 ? t.sync(t.blocked, r.event_id).status : r.status;
}
uint32_t render_of(OwnCopies& t, uint32_t a) {
    Kx7350_dr_all_buffers_data set = kx7350_test::empty_buffer_set();
    kx7350_test::set_buffer(set, 0, a);
    const uint32_t at = t.blocked.process->alloc(sizeof set);
    t.blocked.process->write(at, &set, sizeof set);
    const Kx7350_dr_render r = kx7350_test::ask(t.blocked, KX7350_DR_IOCTL_RENDER, kx7350_test::render_record(at));
    return r.status == 0 ? t.sync(t.blocked, r.render_id).status : r.status;
}

class AsleepForRoom : public OwnCopies, public ::testing::WithParamInterface<AsleepWork> {};

TEST_P(AsleepForRoom, WorkAsleepWhenACompactionBeganAnswers4ForABufferItCouldNotMove) {
    const AsleepWork& w = GetParam();
    start(2);
    std::vector<uint32_t> targets;
    for (int i = 0; i < 12; ++i) targets.push_back(buffer(waiting, descriptor(1, 0, 1024, 4096)));
    const uint32_t stale = buffer(blocked, descriptor(1, 0, 1024, 32768));
    const uint32_t a = buffer(blocked, descriptor(1, 0, 1024, 32768));
    EXPECT_EQ(put(blocked, a, {64, 64, 1}, pattern(4096, 1)), 0u);
    EXPECT_EQ(detach(blocked, stale), 0);
    machine->board(0).set_render_hang(true);

    machine->board(0).hang_queue(w.queue);
    if (w.queue == kLoadQueue) {
        const uint32_t host = waiting.process->alloc(4096);
        fill_until_asleep(kLoadQueue, 180, [this, targets, host](uint32_t i) {
            return kx7350_test::ask(waiting, KX7350_DR_IOCTL_BUFFER_LOAD,
                                    kx7350_test::transfer_record(targets[i / 15], {0, 0, 0}, {64, 64, 1}, host,
                                                                 {64, 64, 1}, {0, 0, 0}))
                .status;
        });
    } else {
        fill_until_asleep(w.queue, 200, [this](uint32_t) { return empty_render(); });
    }
    std::future<uint32_t> asleep = std::async(std::launch::async, [&] { return w.run(*this, a); });
    const std::string full = "Command queue " + std::to_string(w.queue) + " full, going to sleep";
    ASSERT_TRUE(kx7350_test::eventually([&] { return shell_test::count_of(log(), full) >= 2; }, 20000ms))
        << "the blocked client's request never slept for room";

    std::future<int32_t> allocation =
        std::async(std::launch::async, [this] { return alloc(third, descriptor(1, 0, 1024, 40960)).status; });
    const std::string idle_wait = "Waiting for events to finish in queue " + std::to_string(w.queue) + ".";
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged({idle_wait.c_str()}); }, 20000ms));
    machine->board(0).release_queue(w.queue);
    ASSERT_TRUE(kx7350_test::eventually([&] { return logged({"Waiting for renders to complete."}); }, 20000ms))
        << "the compaction never came to its fence";
    // A fourth client's full reset: each of the others has a request under way on its open.
    const Open fourth = open_client();
    EXPECT_EQ(reset(fourth, true), 0u);
    ASSERT_EQ(allocation.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(allocation.get(), KX7350_DR_ERR_HW_HANG);

    ASSERT_EQ(asleep.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(asleep.get(), uint32_t(KX7350_DR_ERR_HW_HANG)) << "work on a buffer whose move was not confirmed";
    EXPECT_EQ(get(blocked, a, {64, 64, 1}), std::vector<uint8_t>{}) << "A is damaged";
    ASSERT_EQ(filler.wait_for(60s), std::future_status::ready);
    const std::vector<uint32_t> filled = filler.get();
    EXPECT_EQ(filled, std::vector<uint32_t>(filled.size(), 0)) << "the waiting client's work on buffers that stay";
    machine->board(0).set_render_hang(false);
}

void PrintTo(const AsleepWork& w, std::ostream* os) { *os << w.name; }

INSTANTIATE_TEST_SUITE_P(Compaction, AsleepForRoom,
                         ::testing::Values(AsleepWork{"Load", kLoadQueue, load_into},
                                           AsleepWork{"Unload", kLoadQueue, unload_of},
                                           AsleepWork{"Render", kRenderQueue, render_of}),
                         [](const ::testing::TestParamInfo<AsleepWork>& info) { return std::string(info.param.name); });

// A compaction whose copy the render engine holds: the 32 MB buffer M slides down over the stale
// buffer below it, so that an 80 MB allocation fits; a 4 MB buffer at the bottom of memory stays.
// hold_the_fence answers M, with the allocation running in its own thread, once the compaction
// waits for its fence.
class FenceHeld : public DrainTest {
protected:
    void SetUp() override {
        start(2);
        bottom = buffer(third, descriptor(1, 0, 1024, 4096));
    }

    uint32_t hold_the_fence() {
        const uint32_t stale = buffer(blocked, descriptor(1, 0, 1024, 32768));
        const uint32_t m = buffer(waiting, descriptor(1, 0, 1024, 32768));
        EXPECT_EQ(detach(blocked, stale), 0);
        moved_bytes.assign(32 * kMiB, 0);
        for (uint32_t i = 0; i < moved_bytes.size(); i += 4096) moved_bytes[i] = static_cast<uint8_t>(i >> 12 | 1);
        EXPECT_TRUE(machine->board(0).poke(address(m), moved_bytes.data(), moved_bytes.size()));
        machine->board(0).set_render_hang(true);
        allocation = std::async(std::launch::async, [this] { return alloc(blocked, descriptor(2, 0, 1024, 1024, 80)).status; });
        EXPECT_TRUE(kx7350_test::eventually([&] { return logged({"Waiting for renders to complete."}); }, 20000ms));
        return m;
    }
    // The held copy runs; the allocation answers.
    int32_t let_the_copy_run() {
        machine->board(0).set_render_hang(false);
        EXPECT_EQ(allocation.wait_for(60s), std::future_status::ready);
        return allocation.get();
    }
    uint32_t address(uint32_t id) {
        uint32_t at = 0;
        inspect([&](per_device* p) { at = p->hwmem.buffer_info[id & 0xFF].buffer_record->address; });
        return at;
    }
    std::vector<uint8_t> bytes_at(uint64_t at, uint64_t n) {
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(machine->board(0).peek(at, out.data(), n));
        return out;
    }
    // A load of the bottom buffer's first 64 x 64 bytes by the third client, waited for.
    std::future<uint32_t> load_into_the_bottom() {
        return std::async(std::launch::async, [this] {
            const Kx7350_dr_buffer_load r = load(third, bottom, 64, 64, 64);
            return r.status == 0 ? sync(third, r.event_id).status : r.status;
        });
    }

    uint32_t bottom = kx7350_test::kNoId;
    std::future<int32_t> allocation;
    std::vector<uint8_t> moved_bytes;
};

// The buffer on its way is neither mapped nor freed, nothing is placed where its copy reads or
// writes, and a load sleeps before it queues anything; once the fence has passed, all of it goes
// on, and the moved buffer holds its bytes at its new place.
TEST_F(FenceHeld, OtherClientsReachNothingInMotionUntilTheCopyIsConfirmed) {
    const uint32_t m = hold_the_fence();
    const Kx7350_dr_buffer_map map = portal_map(waiting, m, {0, 0, 0}, {1023, 15, 0});
    EXPECT_EQ(map.status, uint32_t(KX7350_DR_ERR_EVENT_BUSY)) << "a view of a buffer whose move is not confirmed";
    EXPECT_EQ(detach(waiting, m), 0) << "its last lock goes, the buffer stays while it moves";

    // 16 MB fit only where the copy still reads or writes: the allocation waits for the drain.
    std::future<int32_t> placed = std::async(std::launch::async, [this] {
        return alloc(waiting, descriptor(1, 0, 1024, 16384)).status;
    });
    std::future<uint32_t> loaded = load_into_the_bottom();
    EXPECT_TRUE(kx7350_test::eventually([&] {
        return shell_test::count_of(log(), "Board is draining, waiting before queueing.") >= 2;
    }, 20000ms)) << "the allocation's compaction and the load wait for the drain";
    // The allocation's purge ran meanwhile: the stale buffer in motion is still there.
    inspect([&](per_device* p) {
        const buffer_info& slot = p->hwmem.buffer_info[m & 0xFF];
        EXPECT_TRUE(slot.in_use && slot.id == m && slot.buffer_record) << "a buffer in motion was freed";
    });
    const uint32_t new_place = address(m);

    EXPECT_EQ(let_the_copy_run(), 0);
    ASSERT_EQ(placed.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(placed.get(), 0);
    ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(loaded.get(), 0u);
    ASSERT_TRUE(machine->board(0).wait_idle(20s));
    // The stale buffer may be reclaimed now; what is allocated after the fence writes nothing there.
    EXPECT_EQ(bytes_at(new_place, 32 * kMiB), moved_bytes) << "the moved buffer's bytes at its new place";
    inspect([&](per_device* p) { expect_consistent(p); });
}

// A reset of the copy's queue while the fence waits throws the copy away: the compaction answers
// 4, the moved buffer is reported damaged, and the request that slept at the drain goes on.
TEST_F(FenceHeld, AResetEndsTheDrain) {
    const uint32_t m = hold_the_fence();
    std::future<uint32_t> loaded = load_into_the_bottom();
    EXPECT_TRUE(kx7350_test::eventually([&] { return logged({"Board is draining, waiting before queueing."}); }, 20000ms));
    EXPECT_EQ(reset(waiting, false), 0u);
    ASSERT_EQ(allocation.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(allocation.get(), KX7350_DR_ERR_HW_HANG);
    EXPECT_TRUE(logged({"was reset under the fence: its copies are gone."}));
    ASSERT_EQ(loaded.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(loaded.get(), 0u) << "the load that slept at the drain";
    const uint32_t host = waiting.process->alloc(4096);
    const Kx7350_dr_buffer_load unload =
        kx7350_test::ask(waiting, KX7350_DR_IOCTL_BUFFER_UNLOAD,
                         kx7350_test::transfer_record(m, {0, 0, 0}, {64, 64, 1}, host, {64, 64, 1}, {0, 0, 0}));
    EXPECT_EQ(unload.status, uint32_t(KX7350_DR_ERR_HW_HANG)) << "the moved buffer is damaged";
    machine->board(0).set_render_hang(false);
}

}  // namespace
}  // namespace hwmem_test
