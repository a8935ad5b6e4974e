// Render tests: a machine booted through Plug and Play whose clients allocate buffers and queue
// renders through their handles; blocks are read back from the render queue's command area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../hwmem/hwmem_fixture.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "tests/support/work.h"

namespace render_test {

using hwmem_test::descriptor;
using platform::RegistryValue;

inline constexpr uint32_t kNone = kx7350_test::kNoId;
inline constexpr uint32_t kRenderClass = 1;

// A render as a client builds it: the 64-byte record, the buffer set and both lists, placed in
// the client's memory by `send`.
struct Render {
    Kx7350_dr_render record{};
    Kx7350_dr_all_buffers_data set{};
    std::vector<uint64_t> state;
    std::vector<uint64_t> list;
    // The render word holds 0xABCD until the driver writes it.
    Render() : record(kx7350_test::render_record(0)), set(kx7350_test::empty_buffer_set()) { record.render_id = 0xABCD; }
    // Buffer j of the set over its first `w` x `h` elements.
    void buffer(uint32_t j, uint32_t id, int32_t w = 16, int32_t h = 16) { kx7350_test::set_buffer(set, j, id, w, h); }
    void lut(uint32_t i, uint32_t id, uint32_t value = 1, uint16_t entries = 256) {
        set.luts[i] = Kx7350_dr_lut{id, value, entries, 0};
    }
};

class RenderTest : public hwmem_test::HwmemTest {
protected:
    void boot_render(uint8_t revision = 2, uint32_t queue_sync = 0, double stall_scale = 1.0) {
        kx7350_test::RegistryValues parameters;
        parameters["ForcePCIRev"] = RegistryValue::dword(revision);  // the driver's default is 1
        if (queue_sync) parameters["QueueSync"] = RegistryValue::dword(queue_sync);
        boot_one(platform::BoardConfig{.memory_mb = 256, .pci_revision = revision}, std::move(parameters), stall_scale);
        if (HasFatalFailure()) return;
        owner = open_client();
    }

    // Sends the render from `o`: the set and the lists in fresh client memory.
    Kx7350_dr_render send(const Open& o, Render& r) {
        platform::Process& p = *o.process;
        const uint32_t set = p.alloc(sizeof r.set);
        EXPECT_TRUE(p.write(set, &r.set, sizeof r.set));
        r.record.all_buffers_data = set;
        if (!r.state.empty()) {
            const uint32_t at = p.alloc(static_cast<uint32_t>(r.state.size() * 8));
            EXPECT_TRUE(p.write(at, r.state.data(), static_cast<uint32_t>(r.state.size() * 8)));
            r.record.state_buffer = at;
            r.record.state_count = static_cast<uint32_t>(r.state.size());
        }
        if (!r.list.empty()) {
            const uint32_t at = p.alloc(static_cast<uint32_t>(r.list.size() * 8));
            EXPECT_TRUE(p.write(at, r.list.data(), static_cast<uint32_t>(r.list.size() * 8)));
            r.record.render_buffer = at;
            r.record.render_count = static_cast<uint32_t>(r.list.size());
        }
        Kx7350_dr_render out = r.record;
        EXPECT_EQ(request(o.handle, KX7350_DR_IOCTL_RENDER, &out, o.process), STATUS_SUCCESS);
        return out;
    }
    Kx7350_dr_render send(Render& r) { return send(owner, r); }

    // A 16 x 16 two-dimensional buffer of bytes owned by `o`.
    uint32_t buffer(const Open& o, uint32_t permission = 0) {
        const Kx7350_dr_buffer_attach a = alloc(o, descriptor(1, 0, 16, 16), permission);
        EXPECT_EQ(a.status, 0);
        return a.buffer_id;
    }

    Kx7350_dr_sync sync(uint32_t id, const Open& o) {
        return kx7350_test::sync(o, {id}, 10000);
    }

    uint32_t render_count(uint32_t id) {
        uint32_t count = 0;
        inspect([&](per_device* p) {
            const buffer_record* record = p->hwmem.buffer_info[id & 0xFF].buffer_record;
            count = record ? kx7350_hwmem_get(record, KX7350_HWMEM_RENDER_COUNT) : 0;
        });
        return count;
    }
    uint32_t render_queue() { return pdev->queue_map[kRenderClass]; }

    // Fifteen renders of `volume` from the owner held pending on a stopped queue, and a sixteenth
    // refused (2) with nothing changed; the queue then runs again. The fifteen event identifiers.
    std::vector<uint32_t> renders_up_to_the_limit(uint32_t volume) {
        model().hang_queue(render_queue());
        std::vector<uint32_t> ids;
        for (int i = 0; i < 15; ++i) {
            Render r;
            r.buffer(0, volume);
            const Kx7350_dr_render out = send(r);
            EXPECT_EQ(out.status, 0u);
            ids.push_back(out.render_id);
        }
        Render sixteenth;
        sixteenth.buffer(0, volume);
        EXPECT_EQ(send(sixteenth).status, static_cast<uint32_t>(KX7350_DR_ERR_LIMIT));
        EXPECT_EQ(render_count(volume), 15u);
        model().release_queue(render_queue());
        return ids;
    }

    // The words of the block last committed to the render queue, up to its Return.
    std::vector<uint64_t> last_block() {
        std::vector<uint64_t> words;
        inspect([&](per_device* p) {
            const cqueue& cq = p->cqueue[p->queue_map[kRenderClass]];
            const uint64_t bus = cq.ring_kva[(cq.producer - 1) & cq.ring_mask] & ~uint64_t{1};
            const uint64_t* at = cq.cmd_kva + (bus - cq.cmd_bus_address) / 8;
            for (uint32_t i = 0; i < KX7350_CQUEUE_MAX_QWORDS; ++i) {
                words.push_back(at[i]);
                if (at[i] == KX7350_CMD_RETURN_WORD) break;
            }
        });
        return words;
    }

    // A driver event of class `tag` with an empty block, queued by the driver's own routines
    // (no buffer or host memory attached): something for a render to wait on.
    uint32_t driver_event(uint32_t tag) {
        uint32_t id = kNone;
        inspect([&](per_device* p) {
            const uint32_t event_class = kx7350_event_class(tag);
            const uint32_t q = p->queue_map[event_class];
            uint32_t status = 0;
            uint64_t* block = kx7350_cqueue_free_space(p, KX7350_PRIVATE_OPEN, q, 1, &status);
            ASSERT_NE(block, nullptr);
            event_slot* slot = kx7350_event_slot_take(&p->event_table[event_class]);
            ASSERT_NE(slot, nullptr);
            slot->payload.transfer = transfer_payload{nullptr, 0, 0, 0xFFFF, 0xFF, 0, 0};
            ASSERT_EQ(kx7350_cqueue_write(p, KX7350_PRIVATE_OPEN, q, block, 0, slot), 0);
            id = kx7350_event_issue(p, &p->event_table[event_class], tag);
        });
        return id;
    }
    uint32_t level_of(uint32_t id) {
        uint32_t level = 0;
        inspect([&](per_device* p) { level = p->event_table[kx7350_event_class(id)].slot[id & 0xFF].scratch_level; });
        return level;
    }

    platform::BoardModel& model() { return machine->board(0); }

    Open owner;
};

}  // namespace render_test
