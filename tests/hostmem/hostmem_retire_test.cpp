// A deferred free of a host buffer completed by the retirement of the last load that reads it,
// on a started board whose interrupt path retires the loads as the board completes them.
#include <gtest/gtest.h>

#include "../hwctl/started_queues.h"
#include "hostmem/hostmem_alloc.h"

namespace {

using namespace kx7350_test;

TEST(HostmemRetirement, TheLastLoadToRetireCompletesAPendingFree) {
    StartedQueues b;
    per_device* pdev = b.device();
    const uint32_t client = b.client();
    // The allocation and the free run as the host-buffer requests run them, holding the board
    // and per_host_mutex for the client.
    const auto as_request = [&](auto call) {
        const BoardHeld board_held(pdev, client);
        const MutexHeld host_held(pdev, client, kx7350_host()->per_host_mutex);
        return call();
    };
    Kx7350_dr_host_buffer_alloc request{0, 0, 0, 3 * 4096, 0};
    ASSERT_EQ(as_request([&] { return kx7350_kernel_buffer_alloc(pdev, client, 0, &request); }), KX7350_DR_OK);
    hostmem_buffer_record* record = &kx7350_host()->hostmem_buffer_record[request.host_buffer_id & 0xFF];
    // The record is read as the retirement writes it, with the board's mutex and per_host_mutex.
    const auto under_locks = [&](auto look) {
        const BoardHeld board_held(pdev, KX7350_PRIVATE_OPEN);
        const MutexHeld host_held(pdev, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        return look();
    };
    const auto state = [&](uint32_t shift) {
        return under_locks([&] { return kx7350_hostmem_field(record->state, shift); });
    };

    // Two loads read the buffer, as the stream builder counts them; each runs once the test lets
    // it (Scratch3 reaching its number).
    uint32_t loads[2];
    for (uint32_t i = 0; i < 2; ++i) {
        b.lock();
        loads[i] = b.issue_locked(0, {hold_until(i + 1)}, true, KX7350_PRIVATE_OPEN).event_id;
        event_slot* slot = &pdev->event_table[0].slot[kx7350_event_id_slot(loads[i])];
        slot->payload.transfer = {};
        {
            // The count goes up under per_host_mutex, as a transfer takes it.
            const MutexHeld host_held(pdev, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
            slot->payload.transfer.host_index = static_cast<uint16_t>(record->index);
            kx7350_hostmem_count_raise(&record->state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT);
        }
        b.unlock();
    }
    ASSERT_EQ(as_request([&] { return kx7350_kernel_buffer_free(pdev, client, request.host_buffer_id); }),
              KX7350_DR_OK);
    EXPECT_EQ(state(KX7350_HOSTMEM_NEED_TO_FREE_SHIFT), 1u);
    const std::size_t held = b.machine.kernel_allocations().size();

    b.release_holds(0, 1);
    ASSERT_TRUE(b.all_retired({loads[0]}));
    EXPECT_EQ(state(KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    EXPECT_EQ(state(KX7350_HOSTMEM_LOAD_COUNT_SHIFT), 1u);
    b.release_holds(0, 2);
    ASSERT_TRUE(b.all_retired({loads[1]}));
    EXPECT_EQ(state(KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    EXPECT_EQ(under_locks([&] { return record->kva; }), KX7350_HOSTMEM_KVA_FREED);
    EXPECT_LT(b.machine.kernel_allocations().size(), held);
}

}  // namespace
