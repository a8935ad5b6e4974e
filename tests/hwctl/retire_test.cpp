// Retirement of render, load and unload events on a started board: the walk against the queue's
// counter, what a retired event releases, the statistics, and the report to sleeping sync
// clients. The board runs the events' blocks and the driver's interrupt path retires them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dki_lock.h"
#include "dma/dma_events.h"
#include "dma/dma_request.h"
#include "hostmem/hostmem_record.h"
#include "hwctl/big_reset.h"
#include "hwctl/sync.h"
#include "hwmem/hwmem_state.h"
#include "render/render_events.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;

constexpr uint32_t kLoad = 0, kRender = 1, kUnload = 2;

// A revision 2 board: load and unload on queue 0, render on queue 2.
struct RetireBoard : StartedQueues {
    explicit RetireBoard(BoardUpOptions options = {}) : StartedQueues(options) {}

    cqueue* queue_of(uint32_t event_class) { return queue(device()->queue_map[event_class]); }
    event_slot* slot_record(uint32_t event_id) {
        return &device()
                    ->event_table[kx7350_event_class(event_id)]
                    .slot[kx7350_event_id_slot(event_id)];
    }
    uint32_t issue_event(uint32_t event_class, const std::vector<uint64_t>& words) {
        const Issued issued = issue(event_class, words);
        EXPECT_EQ(issued.status, KX7350_DR_OK);
        return issued.event_id;
    }
    uint32_t pending(uint32_t event_class) {
        lock();
        const uint32_t n = queue_of(event_class)->events_pending;
        unlock();
        return n;
    }
    timers statistics() {
        lock();
        const timers t = device()->timers;
        unlock();
        return t;
    }
    // The retirement routine of the class, as the interrupt path calls it; the caller holds the
    // board mutex.
    void retire_locked(uint32_t event_class, uint32_t fail = 0) {
        if (event_class == kRender)
            kx7350_render_update_events(device(), KX7350_PRIVATE_OPEN, fail);
        else
            kx7350_DMA_update_events(device(), KX7350_PRIVATE_OPEN, fail,
                                     kx7350_event_tag(event_class));
    }
    // The queue's level and the board's counter of a started, idle queue with nothing pending,
    // set together: four thousand million events would take too long to bring them there.
    void set_level(uint32_t event_class, uint32_t level) {
        lock();
        EXPECT_TRUE(queue_of(event_class)->active);
        EXPECT_EQ(queue_of(event_class)->events_pending, 0u);
        queue_of(event_class)->scratch_level = level;
        set_reg(DmaInScratch + queue_of(event_class)->register_offset, level);
        unlock();
    }

    // A board buffer of the client; answers its buffer_info slot.
    uint32_t board_buffer(uint32_t open) {
        Kx7350_dr_buffer_attach record = buffer_alloc_record({1, 0, {256, 16, 1}});
        EXPECT_EQ(Client(*this, 0, open).request(KX7350_DR_IOCTL_BUFFER_ALLOC, &record), 0);
        EXPECT_EQ(record.status, 0);
        return record.buffer_id & 0xFF;
    }
    buffer_record* buffer(uint32_t index) {
        lock();
        buffer_record* record = device()->hwmem.buffer_info[index].buffer_record;
        unlock();
        return record;
    }
    // per_host_mutex, taken after the board mutex as the retirement takes it.
    void lock_host(uint32_t client = KX7350_PRIVATE_OPEN) {
        MUTEX_ENTER(po(client), kx7350_host()->per_host_mutex);
    }
    void unlock_host(uint32_t client = KX7350_PRIVATE_OPEN) {
        MUTEX_EXIT(po(client), kx7350_host()->per_host_mutex);
    }
    uint32_t counter(uint32_t event_class) {
        return reg(DmaInScratch + queue_of(event_class)->register_offset);
    }
};

std::string pending_line(uint32_t event_class, uint32_t event_id) {
    return std::string(event_class == kRender ? "Render" : "DMA") + " event index " +
           std::to_string(kx7350_event_id_slot(event_id)) + " still pending.";
}

class RetirementWalk : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RetirementWalk, RetiresInIssueOrderUpToTheFirstEventNotDone) {
    const uint32_t k = GetParam();
    RetireBoard m;
    const timers before = m.statistics();
    const uint32_t first = m.issue_event(k, {hold_until(1)});
    const uint32_t second = m.issue_event(k, {});
    const uint32_t third = m.issue_event(k, {hold_until(2)});
    m.release_holds(0, 1);
    ASSERT_TRUE(m.all_retired({first, second}));
    EXPECT_TRUE(m.slot(third).in_use);
    EXPECT_NE(m.slot(third).started_tsc, 0u);  // first seen running
    EXPECT_EQ(m.pending(k), 1u);
    const std::string line = pending_line(k, third);
    EXPECT_GE(count_containing(log_messages(m.log()), line), 1u);

    // A pass that finds nothing done reports the event it stopped at, once.
    m.lock();
    const size_t reported = count_containing(log_messages(m.log()), line);
    m.retire_locked(k);
    EXPECT_EQ(count_containing(log_messages(m.log()), line), reported + 1);
    EXPECT_TRUE(m.slot_record(third)->in_use);
    EXPECT_EQ(m.device()->timers.retired_count[k], before.retired_count[k] + 2);
    m.unlock();

    m.release_holds(0, 2);
    ASSERT_TRUE(m.all_retired({third}));
    EXPECT_EQ(m.slot(third).failed, 0);
    EXPECT_EQ(m.pending(k), 0u);
    const timers after = m.statistics();
    EXPECT_EQ(after.retired_count[k], before.retired_count[k] + 3);
    EXPECT_GT(after.event_life[k], before.event_life[k]);
    EXPECT_GT(after.event_exec[k], before.event_exec[k]);
}

INSTANTIATE_TEST_SUITE_P(Classes, RetirementWalk, ::testing::Values(kLoad, kRender, kUnload),
                         [](const auto& info) {
                             return info.param == kLoad ? "Load" : info.param == kRender ? "Render" : "Unload";
                         });

TEST(Retirement, CounterIsComparedAcrossItsWrap) {
    RetireBoard m;
    ASSERT_TRUE(
        m.all_retired({m.issue_event(kLoad, {})}));  // the queue is started by its first block
    m.set_level(kLoad, 0xFFFFFFEE);
    std::vector<uint32_t> done{m.issue_event(kLoad, {hold_until(1)})};
    const uint32_t wrapped = m.issue_event(kLoad, {});
    EXPECT_EQ(m.slot(wrapped).scratch_level, 0xFFFFFFF0u);
    done.push_back(wrapped);
    while (m.slot(done.back()).scratch_level != 3) done.push_back(m.issue_event(kLoad, {}));
    const uint32_t next = m.issue_event(kLoad, {hold_until(2)});
    // The interrupt path is held off until the counter has passed the wrap: each of its passes
    // judges every event against 3.
    m.lock();
    m.release_holds(0, 1);
    EXPECT_TRUE(m.idle());
    EXPECT_EQ(m.counter(kLoad), 3u);
    m.unlock();
    EXPECT_TRUE(m.all_retired(done));
    EXPECT_TRUE(m.slot(next).in_use);
    m.release_holds(0, 2);
    ASSERT_TRUE(m.all_retired({next}));

    // Half the counter's range ahead is not done.
    m.set_level(kLoad, 0x7FFFFFFE);
    const uint32_t last = m.issue_event(kLoad, {hold_until(3)});
    const uint32_t far = m.issue_event(kLoad, {hold_until(4)});
    EXPECT_EQ(m.slot(far).scratch_level, 0x80000000u);
    m.release_holds(0, 3);
    ASSERT_TRUE(m.all_retired({last}));
    EXPECT_EQ(m.counter(kLoad), 0x7FFFFFFFu);
    EXPECT_TRUE(m.slot(far).in_use);
    EXPECT_NE(m.slot(far).started_tsc, 0u);  // judged against 0x7FFFFFFF
    m.release_holds(0, 4);
    EXPECT_TRUE(m.all_retired({far}));
}

TEST(Retirement, ResetRetiresEveryIssuedEventAsFailed) {
    RetireBoard m;
    Client client(m, 0, m.client());
    const uint32_t a = m.issue_event(kRender, {hold_until(1)});
    const uint32_t c = m.issue_event(kRender, {});
    Kx7350_dr_hw_reset reset{0xEEEE, 0, 0, 0, 1, 0};
    EXPECT_EQ(client.request(KX7350_DR_IOCTL_HW_RESET, &reset), 0);
    EXPECT_EQ(reset.status, 0u);
    for (uint32_t id : {a, c}) {
        EXPECT_FALSE(m.slot(id).in_use);
        EXPECT_EQ(m.slot(id).failed, 1);
    }
    EXPECT_EQ(m.pending(kRender), 0u);
    m.lock();
    EXPECT_EQ(m.device()->event_table[kRender].oldest, m.device()->event_table[kRender].next);
    m.unlock();
}

TEST(Retirement, RenderLowersTheCountsOfItsBuffersWithinTheirBits) {
    RetireBoard m;
    const uint32_t counted = m.board_buffer(m.client());
    const uint32_t gone = counted + 1;  // a buffer gone meanwhile: its slot holds no record
    buffer_record* record = m.buffer(counted);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(m.buffer(gone), nullptr);
    m.lock();
    // A neighbour field full, that a borrow or a wrong shift would disturb.
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(kx7350_hwmem_counter_raise(record, KX7350_HWMEM_UNLOAD_COUNT), 0);
    // The render counts the block as Volume and Image1, and the gone buffer.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(kx7350_hwmem_counter_raise(record, KX7350_HWMEM_RENDER_COUNT), 0);
    const uint32_t state = record->state;
    const Issued issued = m.issue_locked(kRender, {}, true, KX7350_PRIVATE_OPEN);
    EXPECT_EQ(issued.status, KX7350_DR_OK);
    render_payload& payload = m.slot_record(issued.event_id)->payload.render;
    payload.buffer_mask = 0x07;
    payload.buffer_index[0] = static_cast<uint8_t>(counted);
    payload.buffer_index[1] = static_cast<uint8_t>(gone);
    payload.buffer_index[2] = static_cast<uint8_t>(counted);
    m.unlock();

    ASSERT_TRUE(m.all_retired({issued.event_id}));
    m.lock();
    EXPECT_EQ(record->state, state & ~(0xFu << KX7350_HWMEM_RENDER_COUNT_SHIFT));
    EXPECT_EQ(kx7350_hwmem_get(record, KX7350_HWMEM_UNLOAD_COUNT), 15u);
    for (int i = 0; i < 15; ++i) kx7350_hwmem_counter_lower(record, KX7350_HWMEM_UNLOAD_COUNT);
    m.unlock();
}

TEST(Retirement, TransfersReleaseTheirBufferCountsAndLockedPages) {
    RetireBoard m;
    const uint32_t open = m.client();
    Client client(m, 0, open);
    platform::Process& process = *client.opened.process;
    const uint32_t board_index = m.board_buffer(open);
    Kx7350_dr_host_buffer_alloc alloc{0xEEEE, 0, 0, 4096, 0};
    ASSERT_EQ(client.request(KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &alloc), 0);
    ASSERT_EQ(alloc.status, 0u);
    per_host* host = kx7350_host();
    hostmem_buffer_record& host_buffer = host->hostmem_buffer_record[alloc.host_buffer_id & 0xFF];
    const auto mdls = [&] {
        size_t n = 0;
        for (const std::string& line : m.machine.kernel_allocations())
            n += line.find("MDL") != std::string::npos;
        return n;
    };
    const size_t mdls_before = mdls();
    // The client's pages an unload writes into, locked for it as the unload request locks them.
    const uint32_t pages = process.alloc(4096);
    MDL* mdl = nullptr;
    {
        platform::Process::Scope scope(process);
        mdl = kx7350_dki_lock_user_pages(pages, 4096, UserMode);
    }
    ASSERT_NE(mdl, nullptr);

    // What the two transfers hold, raised as the requests raise it: the board buffer's load and
    // unload counts, the host buffer's load count (with another load of it still to come), its
    // unload count (an unload of it elsewhere) and the client's locked pages.
    buffer_record* board_buffer = m.buffer(board_index);
    ASSERT_NE(board_buffer, nullptr);
    m.lock(open);
    EXPECT_EQ(kx7350_hwmem_counter_raise(board_buffer, KX7350_HWMEM_LOAD_COUNT), 0);
    EXPECT_EQ(kx7350_hwmem_counter_raise(board_buffer, KX7350_HWMEM_UNLOAD_COUNT), 0);
    m.lock_host(open);
    kx7350_hostmem_count_raise(&host_buffer.state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT);
    kx7350_hostmem_count_raise(&host_buffer.state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT);
    kx7350_hostmem_count_raise(&host_buffer.state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT);
    kx7350_locked_buffers_raise(m.po(open));
    m.unlock_host(open);

    // A load from the host buffer into the board buffer, and an unload into the client's pages.
    const Issued load = m.issue_locked(kLoad, {}, true, open);
    const Issued unload = m.issue_locked(kUnload, {}, true, open);
    EXPECT_EQ(load.status, KX7350_DR_OK);
    EXPECT_EQ(unload.status, KX7350_DR_OK);
    transfer_payload& from_host = m.slot_record(load.event_id)->payload.transfer;
    from_host.host_index = static_cast<uint16_t>(alloc.host_buffer_id & 0xFF);
    from_host.buffer_index = static_cast<uint8_t>(board_index);
    transfer_payload& to_client = m.slot_record(unload.event_id)->payload.transfer;
    to_client.kva_extra = mdl;
    to_client.user_ptr = pages;
    to_client.length = 4096;
    to_client.host_index = 0xFFFF;
    to_client.buffer_index = static_cast<uint8_t>(board_index);
    m.unlock(open);

    ASSERT_TRUE(m.all_retired({load.event_id, unload.event_id}));
    m.lock(open);
    EXPECT_EQ(board_buffer->state & KX7350_HWMEM_WORK_BITS, 0u);
    m.lock_host(open);
    EXPECT_EQ(kx7350_hostmem_field(host_buffer.state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT), 1u);
    EXPECT_EQ(kx7350_hostmem_field(host_buffer.state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT), 1u);
    kx7350_hostmem_count_lower(&host_buffer.state, KX7350_HOSTMEM_LOAD_COUNT_SHIFT);
    kx7350_hostmem_count_lower(&host_buffer.state, KX7350_HOSTMEM_UNLOAD_COUNT_SHIFT);
    m.unlock_host(open);
    EXPECT_EQ(kx7350_locked_buffers(m.po(open)), 0u);
    m.unlock(open);
    EXPECT_EQ(count_containing(log_messages(m.log()), "unlocking user buffer"), 1u);
    // The MDL was unlocked and freed.
    EXPECT_EQ(mdls(), mdls_before);
}

TEST(Retirement, SleepingSyncClientsAreMarkedAndWokenWhenTheirWaitIsOver) {
    RetireBoard m({.timeout_ms = 30000});
    const uint32_t a = m.issue_event(kLoad, {hold_until(1)});
    const uint32_t c = m.issue_event(kLoad, {hold_until(2)});
    Client all_client(m, 0, m.client()), any_client(m, 0, m.client()),
        same_client(m, 0, m.client());
    per_open* all = m.po(all_client.open);
    per_open* any = m.po(any_client.open);
    per_open* same = m.po(same_client.open);
    AsyncSync all_sync(all_client, sync_record({a, c}, KX7350_DR_SYNC_MODE_ALL, -1));
    AsyncSync any_sync(any_client, sync_record({c, a}, KX7350_DR_SYNC_MODE_ANY, -1));
    AsyncSync same_sync(same_client, sync_record({a, a}, KX7350_DR_SYNC_MODE_ALL, -1));
    ASSERT_TRUE(eventually([&] { return m.sleepers() == 3; }));
    for (per_open* po : {all, any, same}) ASSERT_TRUE(blocked_on(&po->wait_event));
    const auto woken = [](per_open* po) {
        return eventually(
            [po] { return platform::threads_waiting_on(&po->wait_event.Header) == 0; });
    };

    // The board mutex is held throughout: the woken clients cannot run before the test has
    // looked at what the retirements left them, nor can the interrupt path retire.
    m.lock();
    m.release_holds(0, 1);
    EXPECT_TRUE(m.idle());
    m.retire_locked(kLoad);
    EXPECT_FALSE(m.slot_record(a)->in_use);
    m.lock_host();
    EXPECT_EQ(all->event_list[0].occurred, KX7350_SYNC_ENTRY_OCCURRED);
    EXPECT_EQ(all->event_list[1].occurred, KX7350_SYNC_ENTRY_PENDING);
    EXPECT_EQ(platform::threads_waiting_on(&all->wait_event.Header), 1u);
    EXPECT_EQ(any->event_count, 0u);  // not marked again before it runs
    EXPECT_EQ(same->event_list[1].occurred,
              KX7350_SYNC_ENTRY_OCCURRED);  // both its entries named the event
    m.unlock_host();
    EXPECT_TRUE(woken(any));
    EXPECT_TRUE(woken(same));

    // The reset of the load queue fails the other one.
    bool load_queue[3] = {true, false, false};
    kx7350_reset_queue_classes(m.device(), KX7350_PRIVATE_OPEN, load_queue);
    EXPECT_FALSE(m.slot_record(c)->in_use);
    m.lock_host();
    EXPECT_EQ(all->event_list[1].occurred, KX7350_SYNC_ENTRY_FAILED);
    EXPECT_EQ(any->event_list[0].occurred, KX7350_SYNC_ENTRY_PENDING);  // already woken: left alone
    m.unlock_host();
    EXPECT_TRUE(woken(all));
    m.unlock();

    all_sync.join();
    any_sync.join();
    same_sync.join();
    for (AsyncSync* s : {&all_sync, &any_sync, &same_sync}) {
        EXPECT_EQ(s->result, 0);
        EXPECT_EQ(s->record.wait_status, KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);
    }
    EXPECT_EQ(all_sync.record.status, static_cast<uint32_t>(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(all_sync.record.occurred_count, 2u);
    EXPECT_EQ(any_sync.record.status, 0u);
    EXPECT_EQ(any_sync.record.events[0].occurred, 0u);
    EXPECT_EQ(any_sync.record.events[1].occurred, 1u);
    EXPECT_EQ(same_sync.record.status, 0u);
    EXPECT_EQ(same_sync.record.occurred_count, 2u);
    EXPECT_EQ(m.sleepers(), 0u);
}

}  // namespace
