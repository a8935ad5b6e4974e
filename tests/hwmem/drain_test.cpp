// The board's drain. A client whose request waits for other clients' work on the board (a
// compaction waiting for the queues to go idle, a resize waiting for the load queue to reach the
// blocks before its copy, a transfer waiting for room in a queue whose blocks carry no event yet)
// must not hold the board meanwhile: a third client's request that queues nothing goes on at once.
// While a compaction's copies are not yet confirmed, other clients reach nothing in motion: the
// moved buffer is not mapped or freed, nothing is placed where the copies reach, and work that
// would queue waits for the drain's end; a reset ends the drain early.
//
// The board's load queue, or its render engine, is held by the model; the blocked request waits
// as long as it is held, up to its own limits (20 s). In the stall tests the third client's cheap
// requests are timed: this is the one place where the suite asserts a time, with a bound far
// above what they take when nothing holds the board and far below the blocked request's limits.
#include <chrono>
#include <functional>
#include <future>
#include <string>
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
    using ShellTest::machine;
    using ShellTest::request;
    void start(uint32_t workaround_level) {
        platform::MachineConfig config;
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128});
        config.parameters["ForcePCIRev"] = platform::RegistryValue::dword(2);
        config.parameters["DMAWorkaroundLevel"] = platform::RegistryValue::dword(workaround_level);
        // The blocked requests' own limits, far beyond the bound.
        for (const char* name : {"DMAInTimeout", "RenderTimeout", "DMAOutTimeout"})
            config.parameters[name] = platform::RegistryValue::dword(30000);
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
    bool logged(const std::vector<const char*>& lines) {
        const std::string text = log();
        for (const char* line : lines)
            if (text.find(line) != std::string::npos) return true;
        return false;
    }

    // The third client's requests that queue nothing: the queue state, the configuration and an
    // allocation that fits as it is. The longest of them, and their statuses.
    std::chrono::steady_clock::duration cheap_requests(std::vector<uint32_t>* statuses) {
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
        timed([&] { return uint32_t(alloc(third, descriptor(0, 0, 4096)).status); });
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
    Kx7350_dr_hw_reset reset{};
    reset.render = 1;
    ASSERT_EQ(request(waiting.handle, KX7350_DR_IOCTL_HW_RESET, &reset, waiting.process), STATUS_SUCCESS);
    EXPECT_EQ(reset.status, 0u);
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
