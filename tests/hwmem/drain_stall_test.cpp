// A client whose request waits for other clients' work on the board (a compaction waiting for the
// queues to go idle, a resize waiting for the load queue to reach the blocks before its copy, a
// transfer waiting for room in a queue whose blocks carry no event yet) must not hold the board
// meanwhile: a third client's request that queues nothing goes on at once.
//
// The board's load queue is held by the model; the blocked request waits as long as it is held,
// up to its own limits (20 s). The third client's cheap requests are timed: this is the one place
// where the suite asserts a time, with a bound far above what they take when nothing holds the
// board and far below the blocked request's limits.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "hwmem_fixture.h"
#include "tests/core/waits.h"

namespace hwmem_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kLoadQueue = 0;
constexpr auto kStallBound = 10s;
constexpr uint32_t kNone = 0xFFFFFFFF;

class DrainStallTest : public HwmemTest {
public:
    using HwmemTest::alloc;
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

    uint32_t buffer(const Open& o, const buffer_descriptor& d) {
        const Kx7350_dr_buffer_attach a = alloc(o, d);
        EXPECT_EQ(a.status, 0);
        return a.buffer_id;
    }
    // A load of the block `width` x `rows` of bytes into the buffer, from an array of the
    // client's `pitch` bytes wide.
    Kx7350_dr_buffer_load load(const Open& o, uint32_t id, int32_t width, int32_t rows, int32_t pitch) {
        Kx7350_dr_buffer_load r{};
        r.status = 0xDEAD;
        r.render_id = r.wait_id = kNone;
        r.buffer_id = id;
        r.range.range_max = {width - 1, rows - 1, 0};
        r.host_buffer_id = kNone;
        r.host_ptr = o.process->alloc(uint32_t(pitch) * uint32_t(rows));
        r.host_dimension = 2;
        r.host_size = {pitch, rows, 1};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_BUFFER_LOAD, &r, o.process), STATUS_SUCCESS);
        return r;
    }
    Kx7350_dr_sync sync(const Open& o, uint32_t event_id) {
        Kx7350_dr_sync s{};
        s.timeout = 30000;
        s.count = 1;
        s.events[0].event_id = event_id;
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_SYNC, &s, o.process), STATUS_SUCCESS);
        return s;
    }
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
    std::function<uint32_t()> (*prepare)(DrainStallTest& t);
    std::vector<const char*> waiting_lines;  // one of them is written once it waits
};

// Three 32 MB buffers from the bottom of a 128 MB board, the lowest one stale, and a 48 MB
// allocation, which fits only once the other two slide down: it compacts, and the compaction
// waits for the queues to go idle behind the held load.
std::function<uint32_t()> compaction(DrainStallTest& t) {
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
std::function<uint32_t()> resize(DrainStallTest& t) {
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
std::function<uint32_t()> chunked_load(DrainStallTest& t) {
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

class DrainStall : public DrainStallTest, public ::testing::WithParamInterface<Blocker> {};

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

}  // namespace
}  // namespace hwmem_test
