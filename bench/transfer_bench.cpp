// 64 MiB loaded into a board buffer and unloaded back, waiting for each, from client pages that
// are physically scattered and from a contiguous host buffer, against memcpy of the same bytes
// both ways: in 4 KiB chunks (a page at a time) and as one block. Everything measured is touched
// beforehand, and the round trip is checked once before the clock runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/benchmarks.h"
#include "include/kx7350_ioctl.h"

namespace bench {

namespace {

constexpr uint32_t kBytes = 64u << 20;
constexpr int32_t kEdge = 1024;                    // the array: 1024 x 1024 x 64 bytes
constexpr int32_t kDepth = kBytes / (kEdge * kEdge);
constexpr uint32_t kNone = 0xFFFFFFFF;

struct Transfer {
    std::unique_ptr<ClientMachine> machine;
    uint32_t buffer = kNone;       // the board buffer
    uint32_t host_buffer = kNone;  // the host buffer, or none for client memory
    uint32_t host = 0;             // the client array, or the owner's view of the host buffer
};
Transfer g;

Kx7350_dr_buffer_load record() {
    Kx7350_dr_buffer_load r{};
    r.event_id = r.render_id = r.wait_id = kNone;
    r.buffer_id = g.buffer;
    r.range.range_max = {kEdge - 1, kEdge - 1, kDepth - 1};
    r.host_buffer_id = g.host_buffer;
    r.host_ptr = g.host_buffer == kNone ? g.host : 0;
    r.host_dimension = 2;
    r.host_size = {kEdge, kEdge, kDepth};
    return r;
}

// One load or unload of the whole array, waited for.
bool move(uint32_t code) {
    Kx7350_dr_buffer_load r = record();
    return g.machine->send(0, code, &r) && r.status == KX7350_DR_OK && g.machine->sync(0, r.event_id) == KX7350_DR_OK;
}

// A board buffer of the array's size, the host side filled with a pattern, and one checked round
// trip: the pattern loaded, the host side cleared, the board's bytes unloaded over it.
void prepare(bool contiguous) {
    g.machine = std::make_unique<ClientMachine>(1, 0, Shape{256, 512});
    platform::Process& client = *g.machine->client(0).process;
    if (contiguous) {
        Kx7350_dr_host_buffer_alloc alloc{kNone, kNone, 0, kBytes, 0};
        if (!g.machine->send(0, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG, &alloc) || alloc.status != KX7350_DR_OK)
            fail("no contiguous host buffer of 64 MiB");
        g.host_buffer = alloc.host_buffer_id;
        g.host = static_cast<uint32_t>(alloc.uva);
    } else {
        // No two neighbouring pages of the client array are physically adjacent.
        g.machine->machine().set_frame_placement(platform::FramePlacement::scattered);
        g.host_buffer = kNone;
        g.host = client.alloc(kBytes);
        g.machine->machine().set_frame_placement(platform::FramePlacement::adjacent);
        if (!g.host) fail("no client memory of 64 MiB");
    }
    Kx7350_dr_buffer_attach buffer{};
    buffer.buffer_descriptor = {2, 0, {kEdge, kEdge, kDepth}};
    if (!g.machine->send(0, KX7350_DR_IOCTL_BUFFER_ALLOC, &buffer) || buffer.status != KX7350_DR_OK)
        fail("no board buffer of 64 MiB");
    g.buffer = buffer.buffer_id;

    std::vector<uint8_t> pattern(kBytes);
    for (uint32_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    client.write(g.host, pattern.data(), kBytes);
    if (!move(KX7350_DR_IOCTL_BUFFER_LOAD)) fail("the load failed");
    std::vector<uint8_t> seen(kBytes, 0);
    client.write(g.host, seen.data(), kBytes);
    if (!move(KX7350_DR_IOCTL_BUFFER_UNLOAD)) fail("the unload failed");
    client.read(g.host, seen.data(), kBytes);
    if (seen != pattern) fail("the round trip of 64 MiB changed bytes");
}

void scattered_setup(const benchmark::State&) { prepare(false); }
void contiguous_setup(const benchmark::State&) { prepare(true); }
void drop(const benchmark::State&) { g = Transfer{}; }

void load_and_unload(benchmark::State& state) {
    for (auto _ : state)
        if (!move(KX7350_DR_IOCTL_BUFFER_LOAD) || !move(KX7350_DR_IOCTL_BUFFER_UNLOAD))
            state.SkipWithError("a transfer failed");
    state.SetBytesProcessed(state.iterations() * 2 * int64_t{kBytes});
}

// The anchors: the same bytes there and back, in pages or in one block.
void memcpy_both_ways(benchmark::State& state, std::size_t chunk) {
    std::vector<uint8_t> a(kBytes, 1), b(kBytes, 2);
    for (auto _ : state) {
        for (std::size_t at = 0; at < kBytes; at += chunk) std::memcpy(b.data() + at, a.data() + at, chunk);
        for (std::size_t at = 0; at < kBytes; at += chunk) std::memcpy(a.data() + at, b.data() + at, chunk);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t{kBytes});
}
void memcpy_pages(benchmark::State& state) { memcpy_both_ways(state, 4096); }
void memcpy_block(benchmark::State& state) { memcpy_both_ways(state, kBytes); }

}  // namespace

void register_transfer_benchmarks() {
    benchmark::RegisterBenchmark(kMemcpyPages, memcpy_pages)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(kTransferScattered, load_and_unload)
        ->Setup(scattered_setup)
        ->Teardown(drop)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(kMemcpyBlock, memcpy_block)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(kTransferContiguous, load_and_unload)
        ->Setup(contiguous_setup)
        ->Teardown(drop)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace bench
