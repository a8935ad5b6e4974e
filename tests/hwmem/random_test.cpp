// A random run of allocations, attaches, detaches and closes by three clients, checked after every
// step against a model of who holds what and against the layout's invariants. The seed is printed;
// KX7350_HWMEM_SEED replays a run.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "hwmem_fixture.h"

namespace {

using namespace hwmem_test;

// The model's lock arrays and the checks against lock_per_open cover opens 0 to 2, so the test
// relies on these clients being given those open indices.
constexpr int kClients = 3;
constexpr int kSteps = 1500;
// live sums the padded sizes of every buffer the model tracks, stale ones included, so the cap
// bounds everything that still holds a slot and its bytes.
constexpr uint64_t kLiveLimit = 96ull * kMiB;  // far below the board: placement never falls back

// The model of one buffer: its padded size and how many attaches each client holds. An entry stays
// after its last detach, because the buffer turns stale and keeps its slot; only a close can
// remove it.
struct Held {
    uint32_t size;
    uint32_t locks[kClients];
    bool locked() const { return std::any_of(std::begin(locks), std::end(locks), [](uint32_t n) { return n; }); }
};

// Mirrors the board's size: element code + 1 bytes per element, times the padded extents, computed
// in 64 bits and rounded up to 1024. For example, 104 × 104 × 104 × 1 = 1124864 becomes 1125376.
uint32_t padded_bytes(const buffer_descriptor& d) {
    const uint64_t n = uint64_t(d.element_size) + 1;
    uint64_t bytes = uint64_t(d.buffer_size.width) * d.buffer_size.height * d.buffer_size.depth * n;
    return static_cast<uint32_t>((bytes + 1023) / 1024 * 1024);
}

TEST_F(HwmemTest, RandomSequenceKeepsTheLayoutSound) {
    uint32_t seed = std::random_device{}();
    // Base 0 lets a replayed seed be given in decimal or as 0x-prefixed hex.
    if (const char* replay = std::getenv("KX7350_HWMEM_SEED")) seed = static_cast<uint32_t>(std::strtoul(replay, nullptr, 0));
    std::cout << "KX7350_HWMEM_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    // Both ends are inclusive: pick(0, 9) yields ten values.
    const auto pick = [&](uint32_t low, uint32_t high) { return std::uniform_int_distribution<uint32_t>(low, high)(random); };

    boot_board(256);
    std::vector<Open> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(open_client());
    std::map<uint32_t, Held> model;

    for (int step = 0; step < kSteps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + ", seed " + std::to_string(seed));
        // Ops 0 to 3 allocate, 4 and 5 attach, 6 to 8 detach and 9 closes. An allocation refused
        // by the caps falls through to the attach branch, or to detach when the model is empty.
        const int c = static_cast<int>(pick(0, kClients - 1));
        uint64_t live = 0;
        for (const auto& [id, held] : model) live += held.size;
        const uint32_t op = pick(0, 9);
        // Staying under 240 tracked buffers leaves slots free, so an allocation never needs a
        // stale buffer to give up its slot.
        if (op < 4 && live < kLiveLimit && model.size() < 240) {
            buffer_descriptor d{};
            if (pick(0, 4) == 0) {
                d = descriptor(1, 0, 1024, static_cast<int32_t>(pick(4096, 6144)));  // 4 to 6 MiB: upward
            } else {
                const int32_t code = static_cast<int32_t>(pick(0, 3));
                switch (pick(0, 2)) {
                case 0: d = descriptor(0, code, static_cast<int32_t>(pick(1, 16384))); break;
                case 1: d = descriptor(1, code, static_cast<int32_t>(pick(1, 256)), static_cast<int32_t>(pick(1, 256))); break;
                default:
                    d = descriptor(2, code, static_cast<int32_t>(pick(1, 64)), static_cast<int32_t>(pick(1, 64)),
                                   static_cast<int32_t>(pick(1, 64)));
                }
            }
            Kx7350_dr_buffer_attach made = alloc(clients[c], d);
            ASSERT_EQ(made.status, 0);
            ASSERT_EQ(model.count(made.buffer_id), 0u);
            // The extents returned are the padded ones, so padded_bytes on them gives the record's
            // size. The creating client holds one lock from the allocation itself.
            Held held{padded_bytes(made.buffer_descriptor), {}};
            held.locks[c] = 1;
            model[made.buffer_id] = held;
        } else if (op < 6 && !model.empty()) {
            auto it = std::next(model.begin(), pick(0, static_cast<uint32_t>(model.size() - 1)));
            // 255 is the most locks one open may hold; a further attach would be refused, so the
            // step is skipped.
            if (it->second.locks[c] == 255) continue;
            ASSERT_EQ(attach(clients[c], it->first).status, 0);
            it->second.locks[c] += 1;
        } else if (op < 9) {
            std::vector<uint32_t> mine;
            for (const auto& [id, held] : model)
                if (held.locks[c]) mine.push_back(id);
            if (mine.empty()) continue;
            const uint32_t id = mine[pick(0, static_cast<uint32_t>(mine.size() - 1))];
            // When this was the buffer's last lock, the entry stays: the buffer is stale and keeps
            // its slot.
            ASSERT_EQ(detach(clients[c], id), 0);
            model[id].locks[c] -= 1;
        } else {
            // The new open takes the closed client's place. The close drops all of that client's
            // locks at once, and it releases each buffer that client held and nobody else does.
            // Stale buffers it did not hold stay in their slots.
            clients[c].process->close(clients[c].handle);
            clients[c] = open_client();
            for (auto it = model.begin(); it != model.end();) {
                const bool had = it->second.locks[c] != 0;
                it->second.locks[c] = 0;
                it = had && !it->second.locked() ? model.erase(it) : std::next(it);
            }
        }

        // Only locked buffers count as used; stale ones count as free. That is why the expected
        // pair is (board − locked, locked).
        uint64_t locked = 0;
        for (const auto& [id, held] : model)
            if (held.locked()) locked += held.size;
        EXPECT_EQ(bytes(clients[0]), std::make_pair(static_cast<uint32_t>(256 * kMiB - locked), static_cast<uint32_t>(locked)));
        inspect([&](per_device* p) {
            expect_consistent(p);
            unsigned in_use = 0;
            // Every in-use slot, stale ones included, must match a model entry.
            for (const buffer_info& slot : p->hwmem.buffer_info) in_use += slot.in_use;
            EXPECT_EQ(in_use, model.size());
            uint32_t highest_large = 0;
            uint32_t lowest_small = 0xFFFFFFFF;
            for (const auto& [id, held] : model) {
                const buffer_info& slot = p->hwmem.buffer_info[id & 0xFF];
                ASSERT_EQ(slot.id, id);
                const buffer_record* r = slot.buffer_record;
                EXPECT_EQ(r->size, held.size);
                for (int k = 0; k < kClients; ++k) EXPECT_EQ(r->lock_per_open[k], held.locks[k]);
                if (r->size + 1023ull >= KX7350_HWMEM_LARGE_REQUEST)
                    highest_large = std::max(highest_large, r->address);
                else
                    lowest_small = std::min(lowest_small, r->address);
            }
            EXPECT_TRUE(model.empty() || highest_large < lowest_small) << "large buffers lie below small ones";
        });
        // Stops at the first failing step so later steps do not pile up errors on an already
        // broken state.
        if (HasFailure()) break;
    }
}

}  // namespace
