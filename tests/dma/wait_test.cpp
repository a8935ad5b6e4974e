// Waits for an open's own transfers: the unload through a temporary buffer and the close.
#include <future>
#include <thread>

#include "dma_fixture.h"
#include "tests/support/waits.h"

namespace dma_test {
namespace {

constexpr uint32_t kWaitElement = 2;

// An unload through a temporary buffer whose event a reset retires as failed answers 4 and
// copies nothing back; the temporary buffer is freed.
TEST_F(DmaTest, UnloadThroughTemporaryWhoseEventFailsAnswers4) {
    const uint32_t id = board_buffer({16, 8, 4}, kWaitElement);
    const uint32_t host_bytes = 10 * 5 * 3 * kWaitElement;
    const uint32_t target = client->alloc(host_bytes);
    const std::vector<uint8_t> guard(host_bytes, 0xEE);
    client->write(target, guard.data(), host_bytes);
    machine->board(0).hang_queue(pdev->queue_map[2]);

    auto pending = std::async(std::launch::async, [&] {
        return unload(transfer(id, {0, 0, 0}, {4, 3, 2}, target, {10, 5, 3}, {1, 1, 1}, kWaitElement));
    });
    // The unload sleeps on its event; a wake-up meant for someone else does not end its wait.
    EXPECT_TRUE(kx7350_test::eventually([&] { return sleepers() != 0; }))
        << "the unload did not sleep on its event";
    with_board([&](per_device* d) {
        KeSetEvent(&d->per_open[0].wait_event, 0, FALSE);
        return 0;
    });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    Handle other = open_board(0);
    Kx7350_dr_hw_reset reset{0xDEAD, 0, 0, 0, 0, 1};
    ASSERT_EQ(request(other, KX7350_DR_IOCTL_HW_RESET, &reset), STATUS_SUCCESS);
    const Kx7350_dr_buffer_load answer = pending.get();
    EXPECT_EQ(answer.status, uint32_t(KX7350_DR_ERR_HW_HANG));
    EXPECT_EQ(client_bytes(target, host_bytes), guard);
    EXPECT_EQ(host_buffers_in_use(), 0u);
    EXPECT_EQ(board_count(id, KX7350_HWMEM_UNLOAD_COUNT), 0u);
}

// A close with a pending load on locked pages waits until retirement wakes it; a stray signal
// of the open's wait event does not end the wait.
TEST_F(DmaTest, CloseWaitsForTheLoadHoldingItsPages) {
    Handle closing = open_board(0);
    const uint32_t id = board_buffer({16, 8, 4}, kWaitElement, KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE);
    const uint32_t source = client_pattern(16 * kWaitElement, 5);
    machine->board(0).hang_queue(pdev->queue_map[0]);
    Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {16, 1, 1}, source, {16, 1, 1}, {0, 0, 0}, kWaitElement);
    Kx7350_dr_buffer_attach attach = kx7350_test::buffer_attach_record(id);
    ASSERT_EQ(request(closing, KX7350_DR_IOCTL_BUFFER_ATTACH, &attach), STATUS_SUCCESS);
    r = send(KX7350_DR_IOCTL_BUFFER_LOAD, r, nullptr, &closing);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(locked_user_buffers(1), 1u);

    auto closed = std::async(std::launch::async, [&] { client->close(closing); });
    EXPECT_TRUE(kx7350_test::eventually([&] { return sleepers() != 0; }))
        << "the close did not wait for the transfer";
    with_board([&](per_device* d) {
        KeSetEvent(&d->per_open[1].wait_event, 0, FALSE);
        return 0;
    });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    machine->board(0).release_queue(pdev->queue_map[0]);
    closed.get();
    EXPECT_EQ(log().find("DMA not completed, resetting the hardware"), std::string::npos);
    EXPECT_EQ(sleepers(), 0u);
}

// The same for an unload writing into the closing open's locked pages: the close waits for it, and
// the board's bytes reach the pages before they are let go.
TEST_F(DmaTest, CloseWaitsForTheUnloadWritingItsPages) {
    Handle closing = open_board(0);
    const uint32_t id = board_buffer({16, 8, 4}, kWaitElement, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE);
    const uint32_t source = client_pattern(16 * kWaitElement, 9);
    ASSERT_EQ(load(transfer(id, {0, 0, 0}, {16, 1, 1}, source, {16, 1, 1}, {0, 0, 0}, kWaitElement)).status, 0u);
    ASSERT_TRUE(machine->board(0).wait_idle(std::chrono::seconds(10)));
    const uint32_t target = client->alloc(16 * kWaitElement);
    const std::vector<uint8_t> guard(16 * kWaitElement, 0xEE);
    client->write(target, guard.data(), 16 * kWaitElement);
    Kx7350_dr_buffer_attach attach = kx7350_test::buffer_attach_record(id);
    ASSERT_EQ(request(closing, KX7350_DR_IOCTL_BUFFER_ATTACH, &attach), STATUS_SUCCESS);
    machine->board(0).hang_queue(pdev->queue_map[2]);
    const Kx7350_dr_buffer_load r = send(
        KX7350_DR_IOCTL_BUFFER_UNLOAD, transfer(id, {0, 0, 0}, {16, 1, 1}, target, {16, 1, 1}, {0, 0, 0}, kWaitElement),
        nullptr, &closing);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(locked_user_buffers(1), 1u);

    auto closed = std::async(std::launch::async, [&] { client->close(closing); });
    EXPECT_TRUE(kx7350_test::eventually([&] { return sleepers() != 0; }))
        << "the close did not wait for the transfer";
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(client_bytes(target, 16 * kWaitElement), guard);
    machine->board(0).release_queue(pdev->queue_map[2]);
    closed.get();
    EXPECT_EQ(client_bytes(target, 16 * kWaitElement), client_bytes(source, 16 * kWaitElement));
    EXPECT_EQ(locked_user_buffers(1), 0u);
    EXPECT_EQ(log().find("DMA not completed, resetting the hardware"), std::string::npos);
}

// A board whose unloads have a queue of their own.
class CloseWaitRevision1Test : public DmaTest {
protected:
    CloseWaitRevision1Test() { pci_revision = 1; }
};

// A close waits for the transfers on its own open's locked pages only: another open's load,
// stuck on the load queue, neither holds the close once the close's own unload is done nor makes
// it reset the board under that load.
TEST_F(CloseWaitRevision1Test, ACloseWaitsOnlyForItsOwnOpensTransfers) {
    const uint32_t load_queue = pdev->queue_map[KX7350_EVENT_CLASS_LOAD];
    const uint32_t unload_queue = pdev->queue_map[KX7350_EVENT_CLASS_UNLOAD];
    ASSERT_NE(load_queue, unload_queue);
    Handle closing = open_board(0);
    const uint32_t loaded = board_buffer({16, 8, 4}, kElement);
    const uint32_t unloaded = board_buffer({16, 8, 4}, kElement, KX7350_PERMISSION_READ | KX7350_PERMISSION_SHARE);
    Kx7350_dr_buffer_attach attach = kx7350_test::buffer_attach_record(unloaded);
    ASSERT_EQ(request(closing, KX7350_DR_IOCTL_BUFFER_ATTACH, &attach), STATUS_SUCCESS);

    machine->board(0).hang_queue(load_queue);
    const uint32_t source = client_pattern(16 * kElement, 5);
    const Kx7350_dr_buffer_load loading =
        load(transfer(loaded, {0, 0, 0}, {16, 1, 1}, source, {16, 1, 1}, {0, 0, 0}, kElement));
    ASSERT_EQ(loading.status, 0u);
    machine->board(0).hang_queue(unload_queue);
    const uint32_t target = client->alloc(16 * kElement);
    const Kx7350_dr_buffer_load unloading = send(
        KX7350_DR_IOCTL_BUFFER_UNLOAD, transfer(unloaded, {0, 0, 0}, {16, 1, 1}, target, {16, 1, 1}, {0, 0, 0}, kElement),
        nullptr, &closing);
    ASSERT_EQ(unloading.status, 0u);
    ASSERT_EQ(locked_user_buffers(0), 1u);
    ASSERT_EQ(locked_user_buffers(1), 1u);

    auto closed = std::async(std::launch::async, [&] { client->close(closing); });
    EXPECT_TRUE(kx7350_test::eventually([&] { return sleepers() != 0; }))
        << "the close did not wait for its unload";
    machine->board(0).release_queue(unload_queue);
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the close still waits, for the other open's load";
    machine->board(0).release_queue(load_queue);
    closed.get();
    EXPECT_EQ(log().find("DMA not completed, resetting the hardware"), std::string::npos);
    EXPECT_EQ(sync(loading.event_id).status, 0u) << "the other open's load";
    EXPECT_EQ(locked_user_buffers(0), 0u);
    EXPECT_EQ(locked_user_buffers(1), 0u);
}

// Loads give up after 300 ms, asked for at load as the driver reads its time-outs.
class CloseShortLoadTimeoutTest : public DmaTest {
protected:
    CloseShortLoadTimeoutTest() { parameters["DMAInTimeout"] = platform::RegistryValue::dword(300); }
};

// On a hung queue the close resets the board after the load timeout; the reset retires the
// load as failed and unlocks its pages.
TEST_F(CloseShortLoadTimeoutTest, CloseOnAHungQueueResetsAfterTheLoadTimeout) {
    Handle closing = open_board(0);
    const uint32_t id = board_buffer({16, 8, 4}, kWaitElement, KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE);
    Kx7350_dr_buffer_attach attach = kx7350_test::buffer_attach_record(id);
    ASSERT_EQ(request(closing, KX7350_DR_IOCTL_BUFFER_ATTACH, &attach), STATUS_SUCCESS);
    const uint32_t source = client_pattern(16 * kWaitElement, 5);
    machine->board(0).hang_queue(pdev->queue_map[0]);
    const Kx7350_dr_buffer_load r = send(
        KX7350_DR_IOCTL_BUFFER_LOAD, transfer(id, {0, 0, 0}, {16, 1, 1}, source, {16, 1, 1}, {0, 0, 0}, kWaitElement),
        nullptr, &closing);
    ASSERT_EQ(r.status, 0u);
    client->close(closing);
    EXPECT_NE(log().find("DMA not completed, resetting the hardware"), std::string::npos);
    EXPECT_EQ(board_count(id, KX7350_HWMEM_LOAD_COUNT), 0u);
    EXPECT_EQ(with_board([&](per_device* d) { return uint32_t(d->event_table[0].slot[r.event_id & 0xFF].failed); }), 1u);
    EXPECT_EQ(sleepers(), 0u);
}


// A load from a host buffer still queued when the board is stopped: the client has closed its
// handle (its free of the buffer was deferred for the load), Plug and Play stops the board, whose
// reset throws the load away. The buffer goes back then: after the unload the kernel holds
// nothing of it.
TEST_F(DmaTest, HostBufferOfATransferQueuedAtStopIsGivenBack) {
    const uint32_t id = board_buffer({16, 8, 4}, kWaitElement);
    Kx7350_dr_host_buffer_alloc alloc = kx7350_test::host_buffer_alloc_record(4096);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &alloc), STATUS_SUCCESS);
    ASSERT_EQ(alloc.status, 0u);
    Kx7350_dr_buffer_load r = transfer(id, {0, 0, 0}, {16, 8, 1}, 0, {16, 8, 1}, {0, 0, 0}, kWaitElement);
    r.host_buffer_id = alloc.host_buffer_id;
    machine->board(0).hang_queue(pdev->queue_map[0]);
    ASSERT_EQ(load(r).status, 0u);
    client->close(handle);
    EXPECT_EQ(machine->stop_board(0), STATUS_SUCCESS);
    machine->unload_driver();
    EXPECT_EQ(machine->leak_report(), std::vector<std::string>{});
}

}  // namespace
}  // namespace dma_test

namespace dma_test {
namespace {

// A transfer whose block waits for an event on another queue, when a client resets the class of
// that queue only: the event retires as failed, and the wait is over with it. The transfer runs,
// as one queued after the reset would (it waits for no finished event), instead of holding its
// queue until a sync times out and resets the whole board. Early boards put unloads on a queue
// of their own (an unload waits there for a load); later ones renders (a load waits for one).
struct ClassResetCase {
    const char* name;
    bool own_render_queue;  // later board: render has a queue of its own
};

class ClassResetUnderAWaitTest : public DmaTest, public ::testing::WithParamInterface<ClassResetCase> {
protected:
    ClassResetUnderAWaitTest() {
        if (GetParam().own_render_queue) kx7350_test::use_board_revisions(parameters);
    }
    // A render of no buffers: it only takes a slot of the render queue.
    uint32_t empty_render() {
        const Kx7350_dr_all_buffers_data set = kx7350_test::empty_buffer_set();
        const uint32_t set_at = client->alloc(sizeof set);
        client->write(set_at, &set, sizeof set);
        Kx7350_dr_render r = kx7350_test::render_record(set_at);
        EXPECT_EQ(request(handle, KX7350_DR_IOCTL_RENDER, &r), STATUS_SUCCESS);
        EXPECT_EQ(r.status, 0u);
        return r.render_id;
    }
};

TEST_P(ClassResetUnderAWaitTest, TheWaitingTransferRunsAndNothingElseIsReset) {
    const bool later = GetParam().own_render_queue;
    const uint32_t waited_class = later ? KX7350_EVENT_CLASS_RENDER : KX7350_EVENT_CLASS_LOAD;
    const uint32_t waiting_class = later ? KX7350_EVENT_CLASS_LOAD : KX7350_EVENT_CLASS_UNLOAD;
    ASSERT_NE(pdev->queue_map[waited_class], pdev->queue_map[waiting_class]);
    const uint32_t id = board_buffer({16, 1, 1}, 4);
    const uint32_t memory = client_pattern(64, 3);

    // The waited-for event stays pending on its hung queue.
    machine->board(0).hang_queue(pdev->queue_map[waited_class]);
    Kx7350_dr_buffer_load waiting = transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 4);
    if (later) {
        waiting.render_id = empty_render();
        waiting = load(waiting);
    } else {
        const Kx7350_dr_buffer_load first = load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 4));
        ASSERT_EQ(first.status, 0u);
        waiting.wait_id = first.event_id;
        waiting = unload(waiting);
    }
    ASSERT_EQ(waiting.status, 0u);

    Kx7350_dr_hw_reset reset{0xDEAD, 0, 0, 0, 0, 0};
    (later ? reset.render : reset.load) = 1;
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_HW_RESET, &reset), STATUS_SUCCESS);
    EXPECT_EQ(reset.status, 0u);

    Kx7350_dr_sync s = kx7350_test::sync_record({waiting.event_id}, KX7350_DR_SYNC_MODE_ALL, 20000);
    ASSERT_EQ(request(handle, KX7350_DR_IOCTL_SYNC, &s), STATUS_SUCCESS);
    EXPECT_EQ(s.wait_status, uint32_t(KX7350_DR_SYNC_WAIT_STATUS_OCCURRED));
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(log().find("Resetting the hardware"), std::string::npos);
    // The reset queue works again, its counter going on from where it was.
    const Kx7350_dr_buffer_load after = load(transfer(id, {0, 0, 0}, {16, 1, 1}, memory, {16, 1, 1}, {0, 0, 0}, 4));
    ASSERT_EQ(after.status, 0u);
    EXPECT_EQ(sync(after.event_id).status, 0u);
    if (later) {
        EXPECT_EQ(sync(empty_render()).status, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, ClassResetUnderAWaitTest,
                         ::testing::Values(ClassResetCase{"UnloadWaitingForALoadOnAnEarlyBoard", false},
                                           ClassResetCase{"LoadWaitingForARenderOnALaterBoard", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dma_test
