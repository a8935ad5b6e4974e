// 64 MiB loaded into a board buffer and unloaded back, waiting for each, from client pages that
// are physically scattered and from a contiguous host buffer, against memcpy of the same bytes
// both ways: in 4 KiB chunks (a page at a time) and as one block. Everything measured is touched
// beforehand, and the round trip is checked once before the clock runs.
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/figures.h"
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

// The anchors' two arrays, touched before they are measured.
std::vector<uint8_t> g_a, g_b;

void anchors_ready() {
    g_a.assign(kBytes, 1);
    g_b.assign(kBytes, 2);
}

void drop() {
    g = Transfer{};
    g_a = {};
    g_b = {};
}

Sample load_and_unload() {
    return run_for([] { return move(KX7350_DR_IOCTL_BUFFER_LOAD) && move(KX7350_DR_IOCTL_BUFFER_UNLOAD); },
                   sample_seconds(), 2);
}

// The anchors: the same bytes there and back, in pages or in one block.
Sample memcpy_both_ways(std::size_t chunk) {
    return run_for(
        [chunk] {
            for (std::size_t at = 0; at < kBytes; at += chunk) std::memcpy(g_b.data() + at, g_a.data() + at, chunk);
            for (std::size_t at = 0; at < kBytes; at += chunk) std::memcpy(g_a.data() + at, g_b.data() + at, chunk);
            asm volatile("" : : "r"(g_a.data()), "r"(g_b.data()) : "memory");
            return true;
        },
        sample_seconds(), 2);
}

}  // namespace

void register_transfer_pairs() {
    add_pair({"transfer_scattered_client_pages",
              [] {
                  prepare(false);
                  anchors_ready();
              },
              load_and_unload, [] { return memcpy_both_ways(4096); }, drop});
    add_pair({"transfer_contiguous_host_buffer",
              [] {
                  prepare(true);
                  anchors_ready();
              },
              load_and_unload, [] { return memcpy_both_ways(kBytes); }, drop});
    const double moved = 2.0 * kBytes;
    add_row({"64 MiB load and unload, scattered client pages, vs memcpy in 4 KiB chunks",
             "transfer_scattered_client_pages", Quantity::bytes, ">= 0.8x", moved});
    add_row({"64 MiB load and unload, contiguous host buffer, vs one memcpy", "transfer_contiguous_host_buffer",
             Quantity::bytes, ">= 0.8x", moved});
    add_row({"the same: CPU time, load and unload vs memcpy", "transfer_contiguous_host_buffer", Quantity::cpu, ""});
}

}  // namespace bench
