// Retirement of render, load and unload events: the walk against the queue's counter, what a
// retired event releases, the statistics, and the report to sleeping sync clients.
#include <gtest/gtest.h>

#include <cstring>

#include "board_up_machine.h"
#include "core/dki_lock.h"
#include "dma/dma_events.h"
#include "hwctl/sync.h"
#include "queue_machine.h"
#include "render/render_events.h"

namespace {

using namespace kx7350_test;

// A revision 2 board: load and unload on queue 0, render on queue 2. Its register window is test
// memory, so the test sets the queues' Scratch counters itself.
struct RetireBoard : QueueMachine {
    RetireBoard() : QueueMachine(QueueMachineOptions{}) {}

    cqueue* queue_of(uint32_t event_class) { return queue(device()->queue_map[event_class]); }
    void set_counter(uint32_t event_class, uint32_t value) {
        registers[(DmaInScratch + queue_of(event_class)->register_offset) / 4] = value;
    }
    event_slot* slot(uint32_t event_id) {
        return &device()->event_table[kx7350_event_class(event_id)].slot[kx7350_event_id_slot(event_id)];
    }
    // An event whose payload holds nothing to release.
    uint32_t issue_plain(uint32_t event_class) {
        uint32_t id = issue(event_class, {}).event_id;
        std::memset(&slot(id)->payload, 0, sizeof(event_payload));
        slot(id)->payload.transfer.host_index = 0xFFFF;
        return id;
    }
    void retire(uint32_t event_class, uint32_t fail = 0) {
        lock();
        if (event_class == 1)
            kx7350_render_update_events(device(), KX7350_PRIVATE_OPEN, fail);
        else
            kx7350_DMA_update_events(device(), KX7350_PRIVATE_OPEN, fail, kx7350_event_tag(event_class));
        unlock();
    }
};

class RetirementWalk : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RetirementWalk, RetiresInIssueOrderUpToTheFirstEventNotDone) {
    const uint32_t k = GetParam();
    RetireBoard b;
    const uint32_t first = b.issue_plain(k);
    const uint32_t second = b.issue_plain(k);
    const uint32_t third = b.issue_plain(k);
    b.set_counter(k, b.slot(second)->scratch_level);
    b.retire(k);
    EXPECT_FALSE(b.slot(first)->in_use);
    EXPECT_FALSE(b.slot(second)->in_use);
    EXPECT_TRUE(b.slot(third)->in_use);
    EXPECT_NE(b.slot(third)->started_tsc, 0u);  // first seen running
    EXPECT_EQ(b.queue_of(k)->events_pending, 1u);
    auto lines = messages(b.log());
    EXPECT_EQ(count_containing(lines, k == 1 ? "Render event index 2 still pending." : "DMA event index 2 still pending."),
              1u);

    b.set_counter(k, b.slot(third)->scratch_level);
    b.retire(k);
    EXPECT_FALSE(b.slot(third)->in_use);
    EXPECT_EQ(b.slot(third)->failed, 0);
    EXPECT_EQ(b.queue_of(k)->events_pending, 0u);
    const timers& t = b.device()->timers;
    EXPECT_EQ(t.retired_count[k], 3u);
    EXPECT_GT(t.event_life[k], 0u);
    EXPECT_GT(t.event_exec[k], 0u);
}

INSTANTIATE_TEST_SUITE_P(Classes, RetirementWalk, ::testing::Values(0u, 1u, 2u));

TEST(Retirement, CounterIsComparedAcrossItsWrap) {
    RetireBoard b;
    const uint32_t early = b.issue_plain(0);
    b.queue_of(0)->scratch_level = 0xFFFFFFEF;  // the counter has run a long way
    const uint32_t wrapped = b.issue_plain(0);
    EXPECT_EQ(b.slot(wrapped)->scratch_level, 0xFFFFFFF0u);
    b.set_counter(0, 3);  // past the wrap
    b.retire(0);
    EXPECT_FALSE(b.slot(early)->in_use);
    EXPECT_FALSE(b.slot(wrapped)->in_use);

    // Half the counter's range ahead is not done.
    b.queue_of(0)->scratch_level = 0x7FFFFFFF;
    const uint32_t far = b.issue_plain(0);
    EXPECT_EQ(b.slot(far)->scratch_level, 0x80000000u);
    b.set_counter(0, 0x7FFFFFFF);
    b.retire(0);
    EXPECT_TRUE(b.slot(far)->in_use);
}

TEST(Retirement, ResetRetiresEveryIssuedEventAsFailed) {
    RetireBoard b;
    const uint32_t a = b.issue_plain(1);
    const uint32_t c = b.issue_plain(1);
    b.set_counter(1, 0);
    b.retire(1, 1);
    EXPECT_FALSE(b.slot(a)->in_use);
    EXPECT_FALSE(b.slot(c)->in_use);
    EXPECT_EQ(b.slot(a)->failed, 1);
    EXPECT_EQ(b.slot(c)->failed, 1);
    EXPECT_EQ(b.queue_of(1)->events_pending, 0u);
    EXPECT_EQ(b.device()->event_table[1].oldest, b.device()->event_table[1].next);
}

TEST(Retirement, RenderLowersTheCountsOfItsBuffersWithinTheirBits) {
    RetireBoard b;
    buffer_record counted{};
    counted.state = 2u << KX7350_HWMEM_RENDER_COUNT_SHIFT | 0xFu << KX7350_HWMEM_UNLOAD_COUNT_SHIFT;
    b.device()->hwmem.buffer_info[3].buffer_record = &counted;
    b.device()->hwmem.buffer_info[4].buffer_record = nullptr;  // a buffer gone meanwhile
    const uint32_t id = b.issue_plain(1);
    render_payload& payload = b.slot(id)->payload.render;
    payload.buffer_mask = 0x07;  // the same buffer as Volume and Image1, and a released one
    payload.buffer_index[0] = 3;
    payload.buffer_index[1] = 4;
    payload.buffer_index[2] = 3;
    b.set_counter(1, b.slot(id)->scratch_level);
    b.retire(1);
    EXPECT_EQ(counted.state, 0xFu << KX7350_HWMEM_UNLOAD_COUNT_SHIFT);
    b.device()->hwmem.buffer_info[3].buffer_record = nullptr;
}

TEST(Retirement, TransfersReleaseTheirBufferCountsAndLockedPages) {
    RetireBoard b;
    per_device* pdev = b.device();
    per_host* host = kx7350_host();
    buffer_record board_buffer{};
    board_buffer.state = 1u << KX7350_HWMEM_LOAD_COUNT_SHIFT | 1u << KX7350_HWMEM_UNLOAD_COUNT_SHIFT;
    pdev->hwmem.buffer_info[5].buffer_record = &board_buffer;
    hostmem_buffer_record& host_buffer = host->hostmem_buffer_record[7];
    host_buffer.state = 2u << KX7350_HOSTMEM_LOAD_COUNT_SHIFT | 1u << KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT;

    // A load from host buffer 7 into board buffer 5.
    const uint32_t load = b.issue(0, {}).event_id;
    transfer_payload& from_host = b.slot(load)->payload.transfer;
    from_host = {};
    from_host.host_index = 7;
    from_host.buffer_index = 5;
    // An unload into the client's own pages, locked for it.
    void* pages = ExAllocatePoolWithTag(NonPagedPool, 4096, 0);
    MDL* mdl = kx7350_dki_lock_user_pages(reinterpret_cast<uintptr_t>(pages), 4096, KernelMode);
    ASSERT_NE(mdl, nullptr);
    per_open* owner = b.po(1);
    owner->locked_user_buffers = 1;
    const uint32_t unload = b.issue(2, {}, true, 1).event_id;
    transfer_payload& to_client = b.slot(unload)->payload.transfer;
    to_client = {};
    to_client.kva_extra = mdl;
    to_client.user_ptr = 0x10000;
    to_client.length = 4096;
    to_client.host_index = 0xFFFF;
    to_client.buffer_index = 5;

    b.set_counter(0, b.queue_of(0)->scratch_level);
    b.retire(0);
    b.retire(2);
    EXPECT_EQ(board_buffer.state, 0u);
    EXPECT_EQ(kx7350_hostmem_field(host_buffer.state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT), 1u);
    EXPECT_EQ(kx7350_hostmem_field(host_buffer.state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT), 1u);
    EXPECT_EQ(owner->locked_user_buffers, 0u);
    EXPECT_EQ(count_containing(messages(b.log()), "unlocking user buffer"), 1u);
    ExFreePool(pages);
    // The MDL was unlocked and freed.
    for (const std::string& line : b.machine.kernel_allocations()) EXPECT_EQ(line.find("MDL"), std::string::npos) << line;
    pdev->hwmem.buffer_info[5].buffer_record = nullptr;
    host_buffer.state = 0;
}

TEST(Retirement, SleepingSyncClientsAreMarkedAndWokenWhenTheirWaitIsOver) {
    RetireBoard b;
    const uint32_t a = b.issue_plain(0);
    const uint32_t c = b.issue_plain(0);
    per_open* all = b.po(1);
    per_open* any = b.po(2);
    per_open* same = b.po(3);
    // Three sleepers as the sync request leaves them: entries registered, on the sleeper list.
    struct Waiter {
        per_open* po;
        uint32_t mode;
        std::vector<uint32_t> ids;
    };
    for (const Waiter& w : {Waiter{all, KX7350_DR_SYNC_MODE_ALL, {a, c}}, Waiter{any, KX7350_DR_SYNC_MODE_ANY, {c, a}},
                            Waiter{same, KX7350_DR_SYNC_MODE_ALL, {a, a}}}) {
        w.po->wait_mode = w.mode;
        for (size_t e = 0; e < w.ids.size(); ++e) w.po->event_list[e] = {w.ids[e], KX7350_SYNC_ENTRY_PENDING};
        w.po->event_count = static_cast<uint8_t>(w.ids.size());
        KeClearEvent(&w.po->wait_event);
        for (uint32_t id : w.ids) b.slot(id)->synched += 1;
    }
    all->list_next = any;
    any->list_next = same;
    same->list_next = all;
    all->list_prev = same;
    any->list_prev = all;
    same->list_prev = any;
    kx7350_host()->sync_sleeper_list = all;

    b.set_counter(0, b.slot(a)->scratch_level);
    b.retire(0);
    EXPECT_EQ(all->event_list[0].occurred, KX7350_SYNC_ENTRY_OCCURRED);
    EXPECT_EQ(all->event_list[1].occurred, KX7350_SYNC_ENTRY_PENDING);
    EXPECT_EQ(KeReadStateEvent(&all->wait_event), 0);
    EXPECT_EQ(KeReadStateEvent(&any->wait_event), 1);
    EXPECT_EQ(any->event_count, 0u);  // not marked again before it runs
    EXPECT_EQ(KeReadStateEvent(&same->wait_event), 1);  // both its entries named the event
    EXPECT_EQ(same->event_list[1].occurred, KX7350_SYNC_ENTRY_OCCURRED);

    b.retire(0, 1);  // the reset fails the other one
    EXPECT_EQ(all->event_list[1].occurred, KX7350_SYNC_ENTRY_FAILED);
    EXPECT_EQ(KeReadStateEvent(&all->wait_event), 1);
    EXPECT_EQ(any->event_list[0].occurred, KX7350_SYNC_ENTRY_PENDING);  // already woken: left alone
    for (per_open* po : {all, any, same}) po->list_next = po->list_prev = po;
    kx7350_host()->sync_sleeper_list = nullptr;
}

}  // namespace
