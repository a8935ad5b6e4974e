// What a transfer reaches when clients share a host buffer, free it or map a portal while the
// transfer runs, and when its host array is placed to wrap addresses: only the bytes its request
// named, through a list no one else can release, with the host buffer held until it is done.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "dma_fixture.h"
#include "tests/core/waits.h"
#include "tests/support/breakpoint_hits.h"

namespace dma_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRing = 127;      // call pairs a queue's ring holds: the 128th must wait
constexpr uint32_t kPerBuffer = 15;  // pending loads one board buffer counts

// Another client: its own process and handle of board 0.
struct Other {
    Process* process;
    Handle handle;
};

class IsolationTest : public DmaTest {
protected:
    IsolationTest() {
        // Sleeps for room last as long as the test holds the queue.
        for (const char* name : {"DMAInTimeout", "RenderTimeout", "DMAOutTimeout"})
            parameters[name] = platform::RegistryValue::dword(60000);
    }

    Other other_client() {
        Process& process = machine->create_process();
        Handle handle = process.open("\\\\.\\kx7350");
        EXPECT_TRUE(handle.valid());
        return {&process, handle};
    }
    uint32_t buffer_of(Other& o, Xyz extents, uint32_t element_bytes, uint32_t share = 0, int32_t dimension = 2) {
        Kx7350_dr_buffer_attach record{};
        record.status = -1;
        record.permission_share = share;
        record.buffer_descriptor = {dimension, int32_t(element_bytes - 1), {extents.x, extents.y, extents.z}};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_BUFFER_ALLOC, &record, o.process), STATUS_SUCCESS);
        EXPECT_EQ(record.status, 0);
        return record.buffer_id;
    }
    // A paged host buffer of the client, its bytes set to `fill` through the owner's view.
    Kx7350_dr_host_buffer_alloc host_buffer(Other& o, uint32_t bytes, uint32_t share, uint8_t fill) {
        Kx7350_dr_host_buffer_alloc alloc{0xDEAD, kNone, 0, bytes, share};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &alloc, o.process), STATUS_SUCCESS);
        EXPECT_EQ(alloc.status, 0u);
        const std::vector<uint8_t> data(alloc.size, fill);
        EXPECT_TRUE(o.process->write(uint32_t(alloc.uva), data.data(), alloc.size));
        return alloc;
    }
    uint32_t free_host_buffer(Other& o, uint32_t id) {
        Kx7350_dr_host_buffer_free record{0xDEAD, id, {}};
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, &record, o.process), STATUS_SUCCESS);
        return record.status;
    }
    // A load of `bytes` bytes (1-D, from offset 0) of host buffer `host` into board buffer `id`.
    static Kx7350_dr_buffer_load host_load(uint32_t id, uint32_t host, uint32_t bytes) {
        Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {int32_t(bytes / 4), 1, 1}, 0, {int32_t(bytes / 4), 1, 1},
                                           {0, 0, 0}, 4);
        r.host_buffer_id = host;
        return r;
    }
    uint32_t sleepers(unsigned queue) {
        return with_board([&](per_device* d) { return uint32_t(d->cqueue[queue].sleeper_count); });
    }

    // Holds the load queue and fills its ring with small blocks of this test's client, so that
    // the next transfer on it sleeps in its first reservation: loads, or renders (on a board of
    // revision 1 they share the load queue) when no transfer may be pending. Answers the event
    // of the last of them.
    uint32_t fill_load_queue(bool with_renders = false) {
        EXPECT_TRUE(machine->board(0).wait_idle(10s));
        machine->board(0).hang_queue(pdev->queue_map[0]);
        if (with_renders) {
            EXPECT_EQ(pdev->queue_map[1], pdev->queue_map[0]);
        }
        const uint32_t memory = client_pattern(4096, 1);
        uint32_t set_at = 0;
        if (with_renders) {
            Kx7350_dr_all_buffers_data set{};
            for (auto& b : set.buffers) b.buffer_id = kNone;
            for (auto& l : set.luts) l.buffer_id = kNone;
            set_at = client->alloc(sizeof set);
            client->write(set_at, &set, sizeof set);
        }
        uint32_t last = kNone;
        uint32_t target = kNone;
        for (uint32_t n = 0; n < kRing; ++n) {
            if (with_renders) {
                Kx7350_dr_render r{};
                r.status = 0xDEAD;
                r.render_id = r.lut_load_id = r.load_id = r.unload_id = kNone;
                r.all_buffers_data = set_at;
                EXPECT_EQ(request(handle, KX7350_DR_IOCTL_RENDER, &r), STATUS_SUCCESS);
                EXPECT_EQ(r.status, 0u) << "filler " << n;
                last = r.render_id;
                continue;
            }
            if (n % kPerBuffer == 0) target = board_buffer({1024, 1, 1}, 4);
            const Kx7350_dr_buffer_load r = load(transfer(target, {0, 0, 0}, {1024, 1, 1}, memory, {1024, 1, 1}, {0, 0, 0}, 4));
            EXPECT_EQ(r.status, 0u) << "filler " << n;
            last = r.event_id;
        }
        return last;
    }
    // The transfer of `r` by the other client, on a thread of its own: asleep for room in its
    // first reservation once this returns. The caller joins the thread.
    std::thread sleeping_transfer(Other& o, uint32_t code, Kx7350_dr_buffer_load r, Kx7350_dr_buffer_load* result) {
        std::thread t([=, this, &o] { *result = send(code, r, o.process, &o.handle); });
        EXPECT_TRUE(kx7350_test::eventually([&] { return sleepers(pdev->queue_map[0]) == 1; }, 20s));
        return t;
    }
    void release_load_queue(uint32_t last_filler) {
        machine->board(0).release_queue(pdev->queue_map[0]);
        EXPECT_EQ(sync(last_filler).status, 0u);
    }

    // Runs `scenario` in a child process: a fault that crashes the machine fails this test
    // without taking the suite down. The child's own failures print there and fail it too.
    template <typename Scenario>
    void in_child(Scenario scenario) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                scenario();
                std::fflush(stdout);
                const bool stopped = kx7350_test::report_breakpoint_hits();
                std::_Exit(::testing::Test::HasFailure() || stopped ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
};

// Two processes load from one host buffer that the owner shares for reading, each into its own
// board buffer, as fast as they can: every load arrives whole, and neither transfer ever uses a
// bus-address list that the other's end released.
TEST_F(IsolationTest, TwoOpensLoadingFromOneSharedHostBufferEachUseTheirOwnList) {
    in_child([&] {
        Other a = other_client();
        Other b = other_client();
        const uint32_t bytes = 8 * 4096;
        Kx7350_dr_host_buffer_alloc shared = host_buffer(a, bytes, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE, 0);
        std::vector<uint8_t> pattern(bytes);
        for (uint32_t i = 0; i < bytes; ++i) pattern[i] = uint8_t(i * 13 + (i >> 12));
        ASSERT_TRUE(a.process->write(uint32_t(shared.uva), pattern.data(), bytes));
        const uint32_t into_a = buffer_of(a, {int32_t(bytes / 4), 1, 1}, 4);
        const uint32_t into_b = buffer_of(b, {int32_t(bytes / 4), 1, 1}, 4);

        // Loads go on without waiting; a 16th pending one is refused (2) and the loop syncs.
        std::atomic<uint32_t> wrong{0};
        auto loads = [&](Other& o, uint32_t into) {
            uint32_t last = kNone;
            for (int n = 0; n < 150; ++n) {
                const Kx7350_dr_buffer_load r = send(KX7350_DR_IOCTL_BUFFER_LOAD,
                                                     host_load(into, shared.host_buffer_id, bytes), o.process, &o.handle);
                if (r.status == 0) {
                    last = r.event_id;
                } else if (r.status != KX7350_DR_ERR_LIMIT) {
                    ++wrong;
                }
                if (n % 6 != 5 && r.status == 0) continue;
                Kx7350_dr_sync s{};
                s.timeout = 20000;
                s.count = 1;
                s.events[0].event_id = last;
                request(o.handle, KX7350_DR_IOCTL_SYNC, &s, o.process);
                if (last != kNone && s.status != 0) ++wrong;
            }
        };
        std::thread first([&] { loads(a, into_a); });
        std::thread second([&] { loads(b, into_b); });
        first.join();
        second.join();
        EXPECT_EQ(wrong.load(), 0u);
        EXPECT_EQ(board_bytes(board_address(into_a, {0, 0, 0}, 1), bytes), pattern);
        EXPECT_EQ(board_bytes(board_address(into_b, {0, 0, 0}, 1), bytes), pattern);
        EXPECT_EQ(machine->board(0).guest_errors(), 0u);
    });
}

// Open B's load from A's shared host buffer sleeps for room before anything is queued; A frees
// the buffer and allocates another one, filled with 0x22. The free waits for B's transfer: B's
// load brings A's bytes, the new buffer is untouched, and the freed buffer goes once B's load
// retires.
TEST_F(IsolationTest, HostBufferFreedUnderASleepingLoadStaysUntilTheLoadRetires) {
    in_child([&] {
        Other a = other_client();
        Other b = other_client();
        const uint32_t bytes = 4096;
        Kx7350_dr_host_buffer_alloc shared = host_buffer(a, bytes, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE, 0x5A);
        const uint32_t into = buffer_of(b, {1024, 1, 1}, 4);
        platform::BoardModel& board = machine->board(0);
        board.record_dma(true);
        const uint32_t last_filler = fill_load_queue();
        const uint32_t buffers_before = host_buffers_in_use();

        Kx7350_dr_buffer_load loaded{};
        std::thread loader = sleeping_transfer(b, KX7350_DR_IOCTL_BUFFER_LOAD, host_load(into, shared.host_buffer_id, bytes),
                                               &loaded);
        EXPECT_EQ(free_host_buffer(a, shared.host_buffer_id), 0u);
        Kx7350_dr_host_buffer_alloc replacement = host_buffer(a, bytes, 0, 0x22);
        EXPECT_NE(replacement.host_buffer_id, shared.host_buffer_id) << "the freed buffer's slot was given out again";
        board.clear_dma_log();
        release_load_queue(last_filler);
        loader.join();

        ASSERT_EQ(loaded.status, 0u);
        Kx7350_dr_sync s{};
        s.timeout = 20000;
        s.count = 1;
        s.events[0].event_id = loaded.event_id;
        ASSERT_EQ(request(b.handle, KX7350_DR_IOCTL_SYNC, &s, b.process), STATUS_SUCCESS);
        EXPECT_EQ(s.status, 0u);
        EXPECT_EQ(board_bytes(board_address(into, {0, 0, 0}, 4), bytes), std::vector<uint8_t>(bytes, 0x5A));
        for (const platform::BoardModel::DmaPair& pair : board.dma_log()) {
            EXPECT_LE(pair.length, 4096u) << "a pair built from freed memory";
        }
        EXPECT_EQ(board.guest_errors(), 0u);
        // The freed buffer is gone now; the replacement stays.
        EXPECT_EQ(host_buffers_in_use(), buffers_before);
    });
}

// A portal mapping while a load sleeps for room is refused: the load would otherwise be queued
// with the portal live. Once the load is queued and done, the mapping is made.
TEST_F(IsolationTest, PortalMappingIsRefusedWhileALoadSleepsForRoom) {
    Other b = other_client();
    const uint32_t into = buffer_of(b, {1024, 1, 1}, 4);
    const uint32_t mapped = board_buffer({64, 64, 1}, 4, 0, 1);
    const uint32_t memory = b.process->alloc(4096);
    // Renders hold the queue: no transfer is pending that the map could see.
    const uint32_t last_filler = fill_load_queue(true);

    Kx7350_dr_buffer_load loaded{};
    std::thread loader = sleeping_transfer(
        b, KX7350_DR_IOCTL_BUFFER_LOAD, transfer(into, {0, 0, 0}, {1024, 1, 1}, memory, {1024, 1, 1}, {0, 0, 0}, 4),
        &loaded);
    Kx7350_dr_buffer_map map{};
    map.buffer_id = mapped;
    map.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
    map.range.range_max = {63, 0, 0};
    map.host_element_size = 3;
    Kx7350_dr_buffer_map refused = map;
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_MAP, &refused), STATUS_SUCCESS);
    EXPECT_EQ(refused.status, uint32_t(KX7350_DR_ERR_DMA_PORTAL_CONFLICT));
    release_load_queue(last_filler);
    loader.join();
    ASSERT_EQ(loaded.status, 0u);
    Kx7350_dr_sync s{};
    s.timeout = 20000;
    s.count = 1;
    s.events[0].event_id = loaded.event_id;
    ASSERT_EQ(request(b.handle, KX7350_DR_IOCTL_SYNC, &s, b.process), STATUS_SUCCESS);
    EXPECT_EQ(s.status, 0u);

    Kx7350_dr_buffer_map made = map;
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_BUFFER_MAP, &made), STATUS_SUCCESS);
    EXPECT_EQ(made.status, 0u);
}

// Host addresses are computed in 64 bits: a host array whose end lies beyond the client's user
// space is refused before anything is copied, so a row address can no longer wrap around 4 GB
// into another allocation of the client. A byte-rescaled extent that does not fit 32 bits is
// refused too.
TEST_F(IsolationTest, HostArraysThatLeaveTheUserSpaceAreRefusedBeforeAnythingIsCopied) {
    const uint32_t id = board_buffer({64, 1, 1}, 1);
    // The victim lies below the array's first byte: row Y0 of a 4096-byte pitch lands on it
    // once the address wraps at 4 GB.
    const uint32_t victim = client_pattern(4096, 77);
    const uint32_t spacer = client->alloc(4096);
    const uint32_t array = client->alloc(4096);
    ASSERT_LT(victim, spacer);
    ASSERT_LT(spacer, array);
    const uint32_t y0 = uint32_t((uint64_t{1} << 32) - (array - victim)) / 4096;
    const std::vector<uint8_t> victim_before = client_bytes(victim, 4096);
    for (uint32_t code : {KX7350_DR_IOCTL_BUFFER_LOAD, KX7350_DR_IOCTL_BUFFER_UNLOAD}) {
        // One row of 8 bytes at x 1: not contiguous, so it goes through a temporary buffer.
        Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {8, 1, 1}, array, {4096, int32_t(y0 + 1), 1},
                                           {1, int32_t(y0), 0}, 1);
        const Kx7350_dr_buffer_load answer = send(code, r);
        EXPECT_EQ(answer.status, uint32_t(KX7350_DR_ERR_BAD_ARG)) << code;
        EXPECT_EQ(answer.event_id, 0x12345678u);
    }
    EXPECT_EQ(client_bytes(victim, 4096), victim_before);
    EXPECT_EQ(host_buffers_in_use(), 0u);
    EXPECT_EQ(locked_user_buffers(), 0u);

    // A one-dimensional buffer of 4-byte elements, addressed in bytes: the rescale of a host
    // array of 2^29 elements would be 2^31 bytes.
    const uint32_t bytes_buffer = board_buffer({1024, 1, 1}, 4, 0, 0);
    Kx7350_dr_host_buffer_alloc host{0xDEAD, kNone, 0, 4096, 0};
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &host), STATUS_SUCCESS);
    ASSERT_EQ(host.status, 0u);
    Kx7350_dr_buffer_load wide = transfer(bytes_buffer, {0, 0, 0}, {16, 1, 1}, 0, {0x20000000, 1, 1}, {0, 0, 0}, 4);
    wide.host_buffer_id = host.host_buffer_id;
    EXPECT_EQ(load(wide).status, uint32_t(KX7350_DR_ERR_BAD_ARG));
}

// A load only reads the client's pages: it works from read-only memory. An unload writes them
// and is refused there.
TEST_F(IsolationTest, LoadsLockClientPagesForReadingOnly) {
    const uint32_t id = board_buffer({1024, 1, 1}, 4);
    const uint64_t at = board_address(id, {0, 0, 0}, 4);
    const std::vector<uint8_t> nonzero(4096, 0x6C);
    ASSERT_TRUE(machine->board(0).poke(at, nonzero.data(), nonzero.size()));
    const uint32_t read_only = client->alloc(4096, false);
    const Kx7350_dr_buffer_load loaded =
        load(transfer(id, {0, 0, 0}, {1024, 1, 1}, read_only, {1024, 1, 1}, {0, 0, 0}, 4));
    ASSERT_EQ(loaded.status, 0u);
    EXPECT_EQ(sync(loaded.event_id).status, 0u);
    EXPECT_EQ(board_bytes(at, 4096), std::vector<uint8_t>(4096, 0));  // read-only memory reads as zero
    EXPECT_EQ(unload(transfer(id, {0, 0, 0}, {1024, 1, 1}, read_only, {1024, 1, 1}, {0, 0, 0}, 4)).status,
              uint32_t(KX7350_DR_ERR_OS_MAPPING));
    EXPECT_EQ(locked_user_buffers(), 0u);
}


// A load through a temporary buffer whose copy from the client's array faults half-way (the
// array runs into an unmapped page) answers 13; the temporary buffer, its list and its count are
// all given back.
TEST_F(IsolationTest, ACopyInThatFaultsGivesBackTheTemporaryBuffer) {
    const uint32_t id = board_buffer({64, 8, 1}, 2);
    const uint32_t page = client->alloc(4096);
    // Rows of 64 elements 300 elements apart: the seventh lies past the page.
    const Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {64, 8, 1}, page, {300, 8, 1}, {1, 0, 0}, 2);
    EXPECT_EQ(load(r).status, uint32_t(KX7350_DR_ERR_COPY_FAULT));
    EXPECT_EQ(host_buffers_in_use(), 0u);
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_TRUE(machine->board(0).wait_idle(10s));
}

}  // namespace
}  // namespace dma_test
