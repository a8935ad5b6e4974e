// A deferred free of a host buffer completed by the retirement of the last load that reads it.
#include <gtest/gtest.h>

#include "../hwctl/queue_machine.h"
#include "dma/dma_events.h"
#include "hostmem/hostmem_alloc.h"

namespace {

using namespace kx7350_test;

TEST(HostmemRetirement, TheLastLoadToRetireCompletesAPendingFree) {
    QueueMachine b(QueueMachineOptions{});
    per_device* pdev = b.device();
    Kx7350_dr_host_buffer_alloc request{0, 0, 0, 3 * 4096, 0};
    ASSERT_EQ(kx7350_kernel_buffer_alloc(pdev, 2, 0, &request), KX7350_DR_OK);
    hostmem_buffer_record* record = &kx7350_host()->hostmem_buffer_record[request.host_buffer_id & 0xFF];

    // Two loads read the buffer, as the stream builder counts them.
    uint32_t loads[2];
    for (uint32_t& id : loads) {
        id = b.issue(0, {}).event_id;
        event_slot* slot = &pdev->event_table[0].slot[kx7350_event_id_slot(id)];
        slot->payload.transfer = {};
        slot->payload.transfer.host_index = static_cast<uint16_t>(record->index);
        kx7350_hostmem_count_raise(&record->state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT);
    }
    ASSERT_EQ(kx7350_kernel_buffer_free(pdev, 2, request.host_buffer_id), KX7350_DR_OK);
    EXPECT_EQ(kx7350_hostmem_field(record->state, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT), 1u);
    const std::size_t held = b.machine.kernel_allocations().size();

    const auto retire_up_to = [&](uint32_t id) {
        b.registers[(DmaInScratch + b.queue(pdev->queue_map[0])->register_offset) / 4] =
            b.slot_of(id).scratch_level;
        b.lock();
        kx7350_DMA_update_events(pdev, KX7350_PRIVATE_OPEN, 0, KX7350_EVENT_ID_LOAD_TAG);
        b.unlock();
    };
    retire_up_to(loads[0]);
    EXPECT_EQ(kx7350_hostmem_field(record->state, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    EXPECT_EQ(kx7350_hostmem_field(record->state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT), 1u);
    retire_up_to(loads[1]);
    EXPECT_EQ(kx7350_hostmem_field(record->state, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    EXPECT_EQ(record->kva, KX7350_HOSTMEM_KVA_FREED);
    EXPECT_LT(b.machine.kernel_allocations().size(), held);
}

}  // namespace
