// Command-queue memory and control: the host block, the queue records and map, start, reset,
// pause and resume, and the refresh of the free counts from the board's Consumer register.
#include <algorithm>

#include "queue_machine.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;

QueueMachineOptions fake_registers(uint8_t revision = 2) {
    QueueMachineOptions options;
    options.pci_revision = revision;
    return options;
}

struct MapCase {
    uint8_t revision;
    uint32_t load, render, unload;
};

class CreateTest : public ::testing::TestWithParam<MapCase> {};

// The board's start creates the queues; they are started with their first reservation.
TEST_P(CreateTest, LaysOutRingsAndAreasAndMapsTheRoles) {
    const MapCase& c = GetParam();
    StartedQueues m(BoardUpOptions{.pci_revision = c.revision});
    per_device* pdev = m.device();
    m.lock();
    const hostmem_buffer_record& memory = pdev->cqueue_memory;
    if (!memory.kva) {
        m.unlock();
        FAIL() << "the start made no queue block";
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.kva) % 4096, 0u);
    EXPECT_EQ(memory.size, KX7350_CQUEUE_MEMORY_SIZE);
    EXPECT_EQ(kx7350_hostmem_field(memory.state, KX7350_HOSTMEM_KMEMTYPE_SHIFT), 1u);
    EXPECT_EQ(memory.ba, nullptr);  // the list lives only during creation
    EXPECT_EQ(memory.uva, 0u);
    EXPECT_EQ(memory.kva_extra, nullptr);

    auto* block = static_cast<uint8_t*>(memory.kva);
    const uint64_t bus = static_cast<uint64_t>(MmGetPhysicalAddress(block).QuadPart);
    EXPECT_LT(bus + KX7350_CQUEUE_MEMORY_SIZE - 1, 1ull << 32);
    const uint32_t sizes[3] = {0x4000, 0, 0x2000};
    for (uint32_t q = 0; q < 3; ++q) {
        const cqueue* cq = m.queue(q);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(cq->ring_kva), block + 0x800 * q);
        EXPECT_EQ(cq->ring_bus_address, bus + 0x800 * q);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(cq->cmd_kva), block + 0x10000 * (q + 1));
        EXPECT_EQ(cq->cmd_bus_address, bus + 0x10000 * (q + 1));
        EXPECT_EQ(cq->cmd_size, sizes[q]);
        EXPECT_EQ(cq->ring_size, 256u);
        EXPECT_EQ(cq->ring_mask, 255u);
        EXPECT_EQ(cq->register_offset, 0x38 * q);
        EXPECT_EQ(cq->cmd_write, cq->cmd_kva);
        EXPECT_EQ(cq->cmd_read, cq->cmd_kva);
        EXPECT_EQ(cq->free_head, 0u);
        EXPECT_EQ(cq->free_tail, 0x2000u);
        EXPECT_EQ(cq->active, 0u);
        EXPECT_EQ(cq->sleepers, nullptr);
        EXPECT_EQ(cq->sleeper_count, 0u);
    }
    EXPECT_EQ(pdev->queue_map[0], c.load);
    EXPECT_EQ(pdev->queue_map[1], c.render);
    EXPECT_EQ(pdev->queue_map[2], c.unload);
    m.unlock();
}

INSTANTIATE_TEST_SUITE_P(Revisions, CreateTest,
                         ::testing::Values(MapCase{1, 0, 0, 2}, MapCase{2, 0, 2, 0}, MapCase{3, 0, 2, 0}));

TEST(Create, ASecondCreateReusesTheBlockAndDestroyFreesIt) {
    QueueMachine m(fake_registers());
    const auto before = m.machine.kernel_allocations();
    void* block = m.device()->cqueue_memory.kva;
    m.lock();
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_OK);
    m.unlock();
    EXPECT_EQ(m.device()->cqueue_memory.kva, block);
    EXPECT_EQ(m.machine.kernel_allocations(), before);

    EXPECT_EQ(kx7350_cqueue_data_structure_cleanup(m.device()), KX7350_DR_OK);
    EXPECT_EQ(m.device()->cqueue_memory.kva, nullptr);
    EXPECT_LT(m.machine.kernel_allocations().size(), before.size());
}

TEST(Create, NoContiguousMemoryAnswers19) {
    QueueMachine m(fake_registers());
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    kx7350_cqueue_destroy(m.device());
    kx7350_cqueue_data_structure_init(m.device());
    m.machine.fail_allocations(platform::Allocator::contiguous);
    m.lock();
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_ERR_QUEUE);
    m.unlock();
    EXPECT_EQ(m.device()->cqueue_memory.kva, nullptr);
    EXPECT_TRUE(has_message(m.log(), "KX7350_DKI_KMEMORY_ALLOC_CONTIG() failed", true));
}

TEST(Create, NoBusAddressListAnswers15AndKeepsTheMemoryForTheNextTry) {
    QueueMachine m(fake_registers());
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    kx7350_cqueue_destroy(m.device());
    kx7350_cqueue_data_structure_init(m.device());
    for (cqueue& cq : m.device()->cqueue) cq = cqueue{};
    m.machine.fail_allocations(platform::Allocator::paged_pool);
    m.lock();
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_ERR_OS_MAPPING);
    void* kept = m.device()->cqueue_memory.kva;
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(m.device()->cqueue_memory.ba, nullptr);
    EXPECT_EQ(m.queue(0)->ring_kva, nullptr);  // the records stay unset
    EXPECT_TRUE(has_message(m.log(), "Failed to get scatter gather list", true));

    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_OK);
    m.unlock();
    EXPECT_EQ(m.device()->cqueue_memory.kva, kept);
}

TEST(Start, ProgramsTheRingAndStartsEmpty) {
    QueueMachine m(fake_registers());
    cqueue* cq = m.queue(2);
    // Leftovers of an earlier run.
    cq->producer = 40;
    cq->ring_free = 3;
    cq->scratch_level = 99;
    cq->events_pending = 4;
    cq->wrapped = 1;
    cq->free_head = 7;
    cq->cmd_write = cq->cmd_kva + 100;
    cq->cmd_read = cq->cmd_kva + 50;
    m.set_reg(scratch_register(2), 7);

    EXPECT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 2, cq), KX7350_DR_OK);
    EXPECT_EQ(m.reg(QueueControl), 0x18u);  // out of reset, not paused; queues 0 and 1 still held
    EXPECT_EQ(m.reg(DmaOutBase), static_cast<uint32_t>(cq->ring_bus_address));
    EXPECT_EQ(m.reg(DmaOutBase + 4), static_cast<uint32_t>(cq->ring_bus_address >> 32));
    EXPECT_EQ(m.reg(DmaOutSize), 255u);
    EXPECT_EQ(m.reg(DmaOutScratch), 0u);
    EXPECT_EQ(m.reg(DmaOutProducer), 0u);  // left to the queue's reset
    EXPECT_EQ(cq->producer, 0u);
    EXPECT_EQ(cq->ring_free, 255u);
    EXPECT_EQ(cq->scratch_level, 0u);
    EXPECT_EQ(cq->events_pending, 0u);
    EXPECT_EQ(cq->wrapped, 0u);
    EXPECT_EQ(cq->free_head, 0u);
    EXPECT_EQ(cq->free_tail, 0x2000u);
    EXPECT_EQ(cq->cmd_write, cq->cmd_kva);
    EXPECT_EQ(cq->cmd_read, cq->cmd_kva);
    EXPECT_EQ(cq->active, 1u);

    EXPECT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 0, m.queue(0)), KX7350_DR_OK);
    EXPECT_EQ(m.queue(0)->free_tail, 0x4000u);
    EXPECT_EQ(m.reg(QueueControl), 0x10u);
}

TEST(Start, AQueueWithoutRingAnswers7AndTouchesNothing) {
    QueueMachine m(fake_registers());
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    cqueue empty{};
    EXPECT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 1, &empty), KX7350_DR_ERR_BAD_ID);
    EXPECT_EQ(m.reg(QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
    EXPECT_EQ(empty.active, 0u);
    EXPECT_TRUE(has_message(m.log(), "Command queue not allocated !", true));
}

TEST(Reset, PulsesTheQueueResetAndMarksTheQueueInactive) {
    StartedQueues m;  // its queues start with the first reservation
    m.lock();
    ASSERT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 0, m.queue(0)), KX7350_DR_OK);
    m.set_reg(QueueControl, m.reg(QueueControl) | KX7350_QUEUE_CONTROL_PAUSE << 2);
    m.board().record_accesses(true);
    EXPECT_EQ(kx7350_cqueue_reset(m.device(), KX7350_PRIVATE_OPEN, 0), KX7350_DR_OK);
    m.board().record_accesses(false);
    m.unlock();
    EXPECT_EQ(m.queue(0)->active, 0u);

    auto accesses = m.board().accesses();
    ASSERT_EQ(accesses.size(), 3u);
    const uint32_t v = 0x34;  // queue 0 running, queues 1 and 2 held, queue 2 paused
    EXPECT_FALSE(accesses[0].write);
    EXPECT_EQ(accesses[0].value, v);
    EXPECT_TRUE(accesses[1].write);
    EXPECT_EQ(accesses[1].value, v | 0x08);
    EXPECT_TRUE(accesses[2].write);
    EXPECT_EQ(accesses[2].value, v);
}

TEST(Pause, AnIdleQueueHaltsAtOnceAndResumeClearsThePause) {
    StartedQueues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR | LOG_DETAIL));
    m.lock();
    kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 2, m.queue(2));
    EXPECT_EQ(kx7350_cqueue_pause(m.device(), KX7350_PRIVATE_OPEN, 2), KX7350_DR_OK);
    EXPECT_EQ(m.reg(QueueControl) & 0x3F, 0x1Cu);
    EXPECT_EQ(kx7350_cqueue_resume(m.device(), KX7350_PRIVATE_OPEN, 2), KX7350_DR_OK);
    EXPECT_EQ(m.reg(QueueControl) & 0x3F, 0x18u);
    m.unlock();
    EXPECT_TRUE(has_message(m.log(), "- success."));
}

TEST(Pause, AQueueThatNeverHaltsIsPolledTenThousandTimesThenAnswers6) {
    StartedQueues m(BoardUpOptions{.stall_scale = 0.001});
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    m.lock();
    kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 0, m.queue(0));
    m.board().set_ignore_pause(true);
    m.board().record_accesses(true);
    EXPECT_EQ(kx7350_cqueue_pause(m.device(), KX7350_PRIVATE_OPEN, 0), KX7350_DR_ERR_HW_DEAD);
    m.board().record_accesses(false);
    m.unlock();
    auto accesses = m.board().accesses();
    auto status_reads = std::count_if(accesses.begin(), accesses.end(),
                                      [](const auto& a) { return !a.write && a.offset == QueueStatus; });
    EXPECT_EQ(status_reads, 10000);
    EXPECT_EQ(m.reg(QueueControl) & KX7350_QUEUE_CONTROL_PAUSE, 1u);  // left set
    EXPECT_TRUE(has_message(m.log(), "- timed out.", true));
}

// The refresh: ring room from Producer and Consumer, and the block the board called last.
struct UpdateCase {
    const char* name;
    uint32_t producer;
    uint32_t consumer;
    uint8_t wrapped;
    uint32_t ring_free;
    int read_slot;        // ring slot naming the last called block; -1: none since start
    uint32_t read_qword;  // that block's qword in the area
    uint32_t write_qword; // cmd_write
    uint32_t head, tail;
};

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTest, CountsTheRoomBehindTheBoard) {
    const UpdateCase& c = GetParam();
    QueueMachine m(fake_registers());
    cqueue* cq = m.queue(2);
    ASSERT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 2, cq), KX7350_DR_OK);
    for (uint32_t i = 0; i < 256; ++i) cq->ring_kva[i] = cq->cmd_bus_address + 8 * 0x1F00;  // decoys
    if (c.read_slot >= 0) cq->ring_kva[c.read_slot] = cq->cmd_bus_address + 8 * c.read_qword;
    cq->producer = c.producer;
    cq->wrapped = c.wrapped;
    cq->cmd_write = cq->cmd_kva + c.write_qword;
    m.set_reg(consumer_register(2), c.consumer);

    kx7350_cqueue_update(m.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_EQ(cq->ring_free, c.ring_free);
    EXPECT_EQ(cq->cmd_read, cq->cmd_kva + (c.read_slot >= 0 ? c.read_qword : 0));
    EXPECT_EQ(cq->free_head, c.head);
    EXPECT_EQ(cq->free_tail, c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTest,
    ::testing::Values(UpdateCase{"ProducerAheadOfConsumer", 10, 4, 0, 249, 3, 0x40, 0x100, 0x40, 0x1F00},
                      UpdateCase{"ConsumerAheadOfProducer", 4, 10, 1, 5, 9, 0x1000, 0x20, 0xFE0, 0},
                      UpdateCase{"EmptyRing", 6, 6, 0, 255, 5, 0x10, 0x30, 0x10, 0x1FD0},
                      UpdateCase{"Consumer0NotWrapped", 0, 0, 0, 255, -1, 0, 0, 0, 0x2000},
                      UpdateCase{"Consumer1NotWrapped", 2, 1, 0, 254, -1, 0, 0x10, 0, 0x1FF0},
                      UpdateCase{"Consumer0Wrapped", 2, 0, 1, 253, 255, 0x1FF0, 0x8, 0x1FE8, 0},
                      UpdateCase{"Consumer1Wrapped", 2, 1, 1, 254, 255, 0x1FF0, 0x8, 0x1FE8, 0},
                      UpdateCase{"OddConsumerTakesThePairBefore", 8, 5, 0, 252, 3, 0x200, 0x400, 0x200, 0x1C00}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Update, ABlockOutsideTheAreaOrAnInactiveQueueLeavesTheCounts) {
    QueueMachine m(fake_registers());
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    cqueue* cq = m.queue(0);
    kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 0, cq);
    cq->producer = 4;
    cq->cmd_write = cq->cmd_kva + 0x30;
    cq->free_tail = 0x3FD0;
    cq->ring_kva[1] = cq->cmd_bus_address + 8 * 0x4000;  // one past the end
    m.set_reg(consumer_register(0), 2);
    kx7350_cqueue_update(m.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_EQ(cq->cmd_read, cq->cmd_kva);
    EXPECT_EQ(cq->free_head, 0u);
    EXPECT_EQ(cq->free_tail, 0x3FD0u);
    EXPECT_TRUE(has_message(m.log(), "is outside the queue, base"));

    cq->active = 0;
    cq->ring_free = 17;
    kx7350_cqueue_update(m.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_EQ(cq->ring_free, 17u);
    EXPECT_TRUE(has_message(m.log(), "queue is reset", true));
}

}  // namespace
