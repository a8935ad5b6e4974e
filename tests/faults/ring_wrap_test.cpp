// Resizes back to back walk the render-work queue's ring through every position: each one must
// complete (its copy and fence done) and keep the common sub-volume, wherever its blocks land,
// the end of the ring included, on boards of both queue maps.
#include <gtest/gtest.h>

#include <vector>

#include "tests/faults/board_client.h"

namespace reliability {
namespace {

TEST(RingWrap, ResizesAtEveryRingPositionCompleteAndKeepTheirBytes) {
    for (const uint32_t revision : {1u, 2u}) {
        SCOPED_TRACE("PCI revision " + std::to_string(revision));
        platform::MachineConfig config;
        config.boards.push_back(platform::BoardConfig{.memory_mb = 128, .pci_revision = uint8_t(revision)});
        kx7350_test::use_board_revisions(config.parameters);
        config.parameters["DebugLevel"] = platform::RegistryValue::binary({0, 0, 0, 0, 0, 0, 0, 0});
        config.stall_scale = 0.05;  // a fence that never completes gives up within a second
        platform::Machine machine(std::move(config));
        ASSERT_EQ(machine.load_driver(), STATUS_SUCCESS);
        {
            BoardClient client(machine.create_process(), 0);
            ASSERT_TRUE(client.valid());
            const Shape small{2, 16, 4, 2}, large{2, 32, 4, 2};
            const auto made = client.allocate(small);
            ASSERT_EQ(made.status, 0);
            const std::vector<uint8_t> data = pattern(small.bytes(), 5);
            const uint32_t in = client.host_memory(small.bytes(), data);
            const auto l = client.load(BoardClient::whole(made.buffer_id, small, in));
            ASSERT_EQ(l.status, 0u);
            ASSERT_EQ(client.sync({l.event_id}).status, 0u);
            // A resize commits a few call pairs to a ring of 256 slots: 200 of them pass its end
            // more than once at every alignment.
            for (int i = 0; i < 200; ++i)
                ASSERT_EQ(client.resize(made.buffer_id, i % 2 ? small : large).status, 0) << "resize " << i;
            const uint32_t out = client.host_memory(small.bytes());
            const auto u = client.unload(BoardClient::whole(made.buffer_id, small, out));
            ASSERT_EQ(u.status, 0u);
            ASSERT_EQ(client.sync({u.event_id}).status, 0u);
            EXPECT_EQ(client.read(out, small.bytes()), data);
        }
        machine.unload_driver();
        EXPECT_EQ(machine.leak_report(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace reliability
