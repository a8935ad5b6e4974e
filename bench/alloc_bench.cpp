// Board-memory allocation at two board-memory sizes: per round 256 buffers of 64 KiB allocated,
// every other one freed, the rest of the memory below them taken by one buffer, and then a 1 MiB
// buffer that fits only once the allocator has compacted (128 buffers slide down over the 128
// holes), and everything freed again. The work is the same at both sizes, so the cost should be
// too. The first round runs with the trace mask on, to see that it really compacted.
#include <memory>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/figures.h"
#include "include/kx7350_ioctl.h"

namespace bench {

namespace {

constexpr int kBuffers = 256;
constexpr int32_t kSmall = 64 * 1024;

std::unique_ptr<ClientMachine> g_machine;  // the one measured now
std::unique_ptr<ClientMachine> g_small, g_large;

uint32_t allocate(const buffer_descriptor& descriptor) {
    Kx7350_dr_buffer_attach record{};
    record.status = -1;
    record.buffer_descriptor = descriptor;
    if (!g_machine->send(0, KX7350_DR_IOCTL_BUFFER_ALLOC, &record) || record.status != KX7350_DR_OK) return 0xFFFFFFFF;
    return record.buffer_id;
}
bool free_buffer(uint32_t id) {
    Kx7350_dr_buffer_detach record{-1, id};
    return g_machine->send(0, KX7350_DR_IOCTL_BUFFER_DETACH, &record) && record.status == KX7350_DR_OK;
}
uint32_t memory_free() {
    Kx7350_dr_configuration record{};
    g_machine->send(0, KX7350_DR_IOCTL_CONFIGURATION_GET, &record);
    return record.memory_free;
}

// One round; false when a request failed.
bool round_of_allocations() {
    std::vector<uint32_t> ids;
    for (int i = 0; i < kBuffers; ++i) {
        ids.push_back(allocate({0, 0, {kSmall, 1, 1}}));
        if (ids.back() == 0xFFFFFFFF) return false;
    }
    std::vector<uint32_t> kept;
    for (int i = 0; i < kBuffers; ++i) {
        if (i % 2) kept.push_back(ids[i]);
        else if (!free_buffer(ids[i])) return false;
    }
    // The free memory outside the holes, in whole MiB, as one buffer.
    const int32_t mib = static_cast<int32_t>((memory_free() - kBuffers / 2 * kSmall) >> 20);
    const uint32_t filler = mib > 0 ? allocate({2, 0, {1024, 1024, mib}}) : 0xFFFFFFFF;
    const uint32_t big = allocate({1, 0, {1024, 1024, 1}});
    bool ok = filler != 0xFFFFFFFF && big != 0xFFFFFFFF && free_buffer(filler) && free_buffer(big);
    for (uint32_t id : kept) ok &= free_buffer(id);
    return ok;
}

std::unique_ptr<ClientMachine> board_of(uint32_t memory_mb) {
    g_machine = std::make_unique<ClientMachine>(1, ~0ull, Shape{memory_mb, 256});
    const std::size_t before = g_machine->machine().read_file("\\??\\C:\\kx7350log.txt").size();
    if (!round_of_allocations()) fail("a round of allocations failed");
    if (g_machine->machine().read_file("\\??\\C:\\kx7350log.txt").find("try to compact", before) == std::string::npos)
        fail("the round did not compact");
    if (!g_machine->set_mask(0)) fail("the trace mask could not be cleared");
    return std::move(g_machine);
}

Sample rounds_on(std::unique_ptr<ClientMachine>& machine) {
    g_machine = std::move(machine);
    Sample s = run_for(round_of_allocations, sample_seconds(), 2);
    machine = std::move(g_machine);
    return s;
}

}  // namespace

void register_alloc_pairs() {
    add_pair({"alloc_and_compaction",
              [] {
                  g_small = board_of(256);
                  g_large = board_of(1024);
              },
              [] { return rounds_on(g_large); }, [] { return rounds_on(g_small); },
              [] {
                  g_small.reset();
                  g_large.reset();
              }});
    add_row({"256 buffers allocated and freed plus a full compaction, 1024 MB board vs 256 MB",
             "alloc_and_compaction", Quantity::time, "flat (~1.0x)"});
}

}  // namespace bench
