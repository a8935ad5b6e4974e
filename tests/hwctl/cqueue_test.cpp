// Command-queue memory and control: the host block, the queue records and map, start, reset,
// pause and resume, and the refresh of the free counts from the board's Consumer register.
#include <algorithm>

#include "queue_helpers.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;

constexpr uint32_t kLoad = 0, kRender = 1;
constexpr uint32_t kRenderQueue = 2;  // revision 2: render has queue 2 to itself

// A started board whose tests queue blocks of a chosen size on the render queue and reset
// queues as clients do.
struct Queues : StartedQueues {
    using StartedQueues::StartedQueues;

    // One block of `qwords` command-area qwords (its Return included) without an event: noops,
    // the first of them a wait for Scratch3 to reach 1 when `hold`.
    Issued block(uint32_t qwords, bool hold = false) {
        std::vector<uint64_t> words(qwords - 1, 0);
        if (hold) words[0] = hold_until(1);
        return issue(kRender, words, false);
    }

    // A client's reset request; answers the status the driver wrote back.
    uint32_t reset_request(Kx7350_dr_hw_reset record) {
        Client requester(*this, 0, client());
        EXPECT_EQ(requester.request(KX7350_DR_IOCTL_HW_RESET, &record), 0);
        return record.status;
    }

    // The board's queue block, read under its mutex, under which create and destroy set it.
    void* block_kva() {
        lock();
        void* kva = device()->cqueue_memory.kva;
        unlock();
        return kva;
    }

    // Qwords from the start of the render queue's command area.
    uint32_t qword(const uint64_t* at) {
        return static_cast<uint32_t>(at - queue(kRenderQueue)->cmd_kva);
    }
};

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
                         ::testing::Values(MapCase{1, 0, 0, 2}, MapCase{2, 0, 2, 0}, MapCase{3, 0, 2, 0}),
                         [](const auto& info) { return "Revision" + std::to_string(info.param.revision); });

// A create on a board that holds its block reuses it, also when the bus-address list cannot be
// made: the block is kept for the next try. The stop frees it; a create with no contiguous
// memory then answers 19, and the next start makes the block afresh.
TEST(Create, ASecondCreateReusesTheBlockAndTheStopFreesIt) {
    Queues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    const auto before = m.machine.kernel_allocations();
    void* block = m.block_kva();
    ASSERT_NE(block, nullptr);
    m.lock();
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_OK);
    EXPECT_EQ(m.device()->cqueue_memory.kva, block);
    m.machine.fail_allocations(platform::Allocator::paged_pool);
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_ERR_OS_MAPPING);
    EXPECT_EQ(m.device()->cqueue_memory.kva, block);
    EXPECT_EQ(m.device()->cqueue_memory.ba, nullptr);
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_OK);
    EXPECT_EQ(m.device()->cqueue_memory.kva, block);
    m.unlock();
    EXPECT_EQ(m.machine.kernel_allocations(), before);
    EXPECT_TRUE(has_message(m.log(), "Failed to get scatter gather list", true));

    ASSERT_EQ(m.machine.stop_board(0), STATUS_SUCCESS);
    EXPECT_EQ(m.block_kva(), nullptr);
    EXPECT_LT(m.machine.kernel_allocations().size(), before.size());
    m.machine.fail_allocations(platform::Allocator::contiguous);
    m.lock();
    EXPECT_EQ(kx7350_cqueue_create(m.device(), KX7350_PRIVATE_OPEN), KX7350_DR_ERR_QUEUE);
    m.unlock();
    EXPECT_EQ(m.block_kva(), nullptr);
    EXPECT_TRUE(has_message(m.log(), "KX7350_DKI_KMEMORY_ALLOC_CONTIG() failed", true));

    ASSERT_EQ(m.machine.start_board(0), STATUS_SUCCESS);
    EXPECT_NE(m.block_kva(), nullptr);
    const auto issued = m.issue(kRender, {incr_reg_word(Scratch2, 1)});
    ASSERT_EQ(issued.status, KX7350_DR_OK);
    EXPECT_TRUE(m.all_retired({issued.event_id}));
    EXPECT_EQ(m.reg(Scratch2), 1u);
}

// A first start that cannot make the queue block fails, frees what the create kept and leaves
// the queue records unset; a start of such a queue answers 7. The next start succeeds.
struct FailedCreateCase {
    const char* name;
    platform::Allocator failing;
    unsigned after;  // allocations of that kind the driver's load makes before the create's
    const char* message;
};

class FailedCreateTest : public ::testing::TestWithParam<FailedCreateCase> {};

TEST_P(FailedCreateTest, TheStartFailsAndTheQueuesStayUnset) {
    const FailedCreateCase& c = GetParam();
    platform::Machine machine(board_up_config({}));
    platform::Machine::KernelThread thread(machine);
    machine.fail_allocations(c.failing, 1, c.after);
    ASSERT_EQ(machine.load_driver(), STATUS_SUCCESS);
    per_device* pdev = __atomic_load_n(&kx7350_host()->board_table[0], __ATOMIC_ACQUIRE);
    ASSERT_NE(pdev, nullptr);
    EXPECT_FALSE(kx7350_board_started(pdev));
    EXPECT_TRUE(has_message(machine.read_file(kLogFile), c.message, true));
    EXPECT_TRUE(has_message(machine.read_file(kLogFile), "kx7350_cqueue_create() failed", true));
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    EXPECT_EQ(pdev->cqueue_memory.kva, nullptr);
    for (const cqueue& cq : pdev->cqueue) EXPECT_EQ(cq.ring_kva, nullptr);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);

    machine.board(0).record_accesses(true);
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    EXPECT_EQ(kx7350_cqueue_start(pdev, KX7350_PRIVATE_OPEN, 1, &pdev->cqueue[1]),
              KX7350_DR_ERR_BAD_ID);
    EXPECT_EQ(pdev->cqueue[1].active, 0u);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    machine.board(0).record_accesses(false);
    EXPECT_TRUE(machine.board(0).accesses().empty());
    EXPECT_EQ(machine.board(0).register_value(QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
    EXPECT_TRUE(has_message(machine.read_file(kLogFile), "Command queue not allocated !", true));

    ASSERT_EQ(machine.start_board(0), STATUS_SUCCESS);
    EXPECT_TRUE(kx7350_board_started(pdev));
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    const uint64_t* ring = pdev->cqueue[kRenderQueue].ring_kva;
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    ASSERT_NE(ring, nullptr);
    uint32_t status = 0xDEAD;
    const uint32_t id =
        issue_block(pdev, KX7350_PRIVATE_OPEN, kRender, {incr_reg_word(Scratch2, 1)}, &status);
    ASSERT_NE(id, KX7350_EVENT_ID_NONE) << status;
    EXPECT_TRUE(eventually([&] {
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        const bool retired = !pdev->event_table[kRender].slot[kx7350_event_id_slot(id)].in_use;
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return retired;
    }));
    EXPECT_EQ(machine.board(0).register_value(Scratch2), 1u);
    machine.unload_driver();
    EXPECT_TRUE(machine.leak_report().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, FailedCreateTest,
    ::testing::Values(FailedCreateCase{"NoContiguousMemory", platform::Allocator::contiguous, 0,
                                       "KX7350_DKI_KMEMORY_ALLOC_CONTIG() failed"},
                      FailedCreateCase{"NoBusAddressList", platform::Allocator::paged_pool, 2,
                                       "Failed to get scatter gather list"}),
    [](const auto& info) { return std::string(info.param.name); });

// The start that follows a full reset: the ring programmed afresh, the counts of the earlier run
// cleared, the board's Scratch set back. The queue's reset left Producer at 0.
TEST(Start, ProgramsTheRingAndStartsEmpty) {
    Queues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR) | reset_trace());
    // The earlier run: seven events, then blocks enough to wrap the ring.
    std::vector<uint32_t> ids;
    for (int i = 0; i < 7; ++i) {
        const auto issued = m.issue(kRender, {0});
        ASSERT_EQ(issued.status, KX7350_DR_OK);
        ids.push_back(issued.event_id);
    }
    // Retired first: a private reservation short of room only polls with no event pending.
    ASSERT_TRUE(m.all_retired(ids));
    for (int i = 0; i < 125; ++i) ASSERT_EQ(m.block(0x20).status, KX7350_DR_OK) << i;
    ASSERT_TRUE(m.idle());
    Kx7350_dr_hw_reset full{};
    full.full = 1;
    ASSERT_EQ(m.reset_request(full), KX7350_DR_OK);

    cqueue* cq = m.queue(kRenderQueue);
    m.lock();
    ASSERT_EQ(cq->active, 0u);
    EXPECT_EQ(cq->producer, 8u);
    EXPECT_EQ(cq->wrapped, 1u);
    EXPECT_EQ(cq->scratch_level, 7u);
    EXPECT_NE(cq->cmd_write, cq->cmd_kva);
    EXPECT_LT(cq->ring_free, 255u);
    EXPECT_EQ(m.reg(DmaOutScratch), 7u);
    EXPECT_EQ(m.reg(QueueControl), KX7350_QUEUE_CONTROL_ALL_RESET);
    // No flow of the driver restarts a queue with events still counted; the start clears such
    // a count all the same.
    cq->events_pending = 4;

    m.board().record_accesses(true);
    EXPECT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, kRenderQueue, cq), KX7350_DR_OK);
    m.board().record_accesses(false);
    EXPECT_EQ(m.reg(QueueControl), 0x18u);  // out of reset, not paused; queues 0 and 1 still held
    EXPECT_EQ(m.reg(DmaOutBase), static_cast<uint32_t>(cq->ring_bus_address));
    EXPECT_EQ(m.reg(DmaOutBase + 4), static_cast<uint32_t>(cq->ring_bus_address >> 32));
    EXPECT_EQ(m.reg(DmaOutSize), 255u);
    EXPECT_EQ(m.reg(DmaOutScratch), 0u);
    EXPECT_EQ(m.reg(DmaOutProducer), 0u);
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
    m.unlock();
    for (const auto& access : m.board().accesses())
        EXPECT_FALSE(access.write && access.offset == DmaOutProducer)
            << "left to the queue's reset";

    // The restarted queue runs, and the interrupt path retires its event.
    const auto issued = m.issue(kRender, {incr_reg_word(Scratch2, 1)});
    ASSERT_EQ(issued.status, KX7350_DR_OK);
    EXPECT_TRUE(m.all_retired({issued.event_id}));
    EXPECT_EQ(m.reg(DmaOutScratch), 1u);
    EXPECT_EQ(m.reg(Scratch2), 1u);
    EXPECT_EQ(m.board().guest_errors(), 0u);
}

TEST(Reset, PulsesTheQueueResetAndMarksTheQueueInactive) {
    StartedQueues m;  // its queues start with the first reservation
    m.lock();
    ASSERT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, 0, m.queue(0)), KX7350_DR_OK);
    m.set_reg(QueueControl, m.reg(QueueControl) | KX7350_QUEUE_CONTROL_PAUSE << 2);
    m.board().record_accesses(true);
    EXPECT_EQ(kx7350_cqueue_reset(m.device(), KX7350_PRIVATE_OPEN, 0), KX7350_DR_OK);
    m.board().record_accesses(false);
    EXPECT_EQ(m.queue(0)->active, 0u);
    m.unlock();

    // With the queue semaphore free the reset only reads it; QueueControl gets one pulse.
    std::vector<platform::BoardModel::Access> accesses;
    for (const auto& access : m.board().accesses()) {
        if (access.offset == QueueControl) accesses.push_back(access);
        else EXPECT_FALSE(access.write) << "register 0x" << std::hex << access.offset;
    }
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

// The refresh: ring room from Producer and Consumer, and the block the board called last. Each
// case queues its blocks on the render queue; a held block keeps the board in it, so Consumer
// stays just past that block's call pair. A board that fetches word by word may also stand
// between the two words of a pair (an odd Consumer): the cases with blocks `in_pair` stop the
// board inside the next call pair it fetches once the held block (if any) has ended, and queue
// those blocks behind it.
struct Blocks {
    uint32_t count;
    uint32_t qwords;
    bool hold;
};

struct UpdateCase {
    const char* name;
    std::vector<Blocks> blocks;  // in order
    bool restart;  // then a queue reset and a start: a stale ring behind an empty queue
    std::vector<Blocks> in_pair;  // then queued with the board stopped inside the next pair
    uint32_t producer;
    uint32_t consumer;
    uint8_t wrapped;
    uint32_t write_qword;  // cmd_write
    uint32_t ring_free;
    uint32_t read_qword;  // the block the board called last; 0 as well when none since start
    uint32_t head, tail;
};

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTest, CountsTheRoomBehindTheBoard) {
    const UpdateCase& c = GetParam();
    Queues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR) | reset_trace());
    for (const Blocks& b : c.blocks)
        for (uint32_t i = 0; i < b.count; ++i)
            ASSERT_EQ(m.block(b.qwords, b.hold).status, KX7350_DR_OK);
    ASSERT_TRUE(m.idle());
    cqueue* cq = m.queue(kRenderQueue);
    if (c.restart) {
        Kx7350_dr_hw_reset render{};
        render.render = 1;
        ASSERT_EQ(m.reset_request(render), KX7350_DR_OK);
        m.lock();
        EXPECT_EQ(kx7350_cqueue_start(m.device(), KX7350_PRIVATE_OPEN, kRenderQueue, cq),
                  KX7350_DR_OK);
        // The last call pair of the earlier run names a block of the area: taking it would show.
        const uint64_t stale = cq->ring_kva[cq->ring_mask];
        EXPECT_GE(stale, cq->cmd_bus_address);
        EXPECT_LT(stale, cq->cmd_bus_address + 8ull * cq->cmd_size);
        m.unlock();
    }
    if (!c.in_pair.empty()) {
        m.board().hold_in_call_pair(kRenderQueue, true);
        for (const Blocks& b : c.in_pair)
            for (uint32_t i = 0; i < b.count; ++i)
                ASSERT_EQ(m.block(b.qwords, b.hold).status, KX7350_DR_OK);
        m.release_holds(0, 1);
        ASSERT_TRUE(m.idle());
    }

    m.lock();
    EXPECT_EQ(cq->producer, c.producer);
    EXPECT_EQ(cq->wrapped, c.wrapped);
    EXPECT_EQ(m.reg(consumer_register(kRenderQueue)), c.consumer);
    EXPECT_EQ(m.qword(cq->cmd_write), c.write_qword);
    kx7350_cqueue_update(m.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_EQ(cq->ring_free, c.ring_free);
    EXPECT_EQ(m.qword(cq->cmd_read), c.read_qword);
    EXPECT_EQ(cq->free_head, c.head);
    EXPECT_EQ(cq->free_tail, c.tail);
    m.unlock();
    EXPECT_FALSE(has_message(m.log(), "is outside the queue"));

    m.board().hold_in_call_pair(kRenderQueue, false);
    m.release_holds(0, 1);
    ASSERT_TRUE(m.idle());
    EXPECT_EQ(m.reg(consumer_register(kRenderQueue)), c.producer);
    EXPECT_EQ(m.board().guest_errors(), 0u);
    EXPECT_EQ(m.reg(InterruptStatus) & KX7350_INT_ERRORS, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTest,
    ::testing::Values(
        UpdateCase{"ProducerAheadOfConsumer",
                   {{1, 0x40, false}, {1, 0x30, true}, {3, 0x30, false}},
                   false,
                   {},
                   10,
                   4,
                   0,
                   0x100,
                   249,
                   0x40,
                   0x40,
                   0x1F00},
        // 132 blocks up to 0x1000, the held one, then the ring and the area wrap behind it.
        UpdateCase{"ConsumerAheadOfProducer",
                   {{124, 0x20, false},
                    {8, 0x10, false},
                    {1, 0x20, true},
                    {3, 0x40, false},
                    {121, 0x20, false},
                    {1, 0x20, false}},
                   false,
                   {},
                   4,
                   10,
                   1,
                   0x20,
                   5,
                   0x1000,
                   0xFE0,
                   0},
        UpdateCase{"EmptyRing",
                   {{2, 0x8, false}, {1, 0x20, false}},
                   false,
                   {},
                   6,
                   6,
                   0,
                   0x30,
                   255,
                   0x10,
                   0x10,
                   0x1FD0},
        UpdateCase{
            "Consumer0NotWrapped", {{128, 0x40, false}}, true, {}, 0, 0, 0, 0, 255, 0, 0, 0x2000},
        // The held block's pair takes the ring's last two slots and its qwords the area's last.
        UpdateCase{"Consumer0Wrapped",
                   {{126, 0x40, false}, {1, 0x70, false}, {1, 0x10, true}, {1, 0x8, false}},
                   false,
                   {},
                   2,
                   0,
                   1,
                   0x8,
                   253,
                   0x1FF0,
                   0x1FE8,
                   0},
        // Inside the first pair since the start: no block called yet, though the stale ring's
        // last pair names one of the area.
        UpdateCase{"Consumer1NotWrapped",
                   {{128, 0x40, false}},
                   true,
                   {{1, 0x10, false}},
                   2,
                   1,
                   0,
                   0x10,
                   254,
                   0,
                   0,
                   0x1FF0},
        // Inside the first pair of the second lap: the block called last is the held one, whose
        // pair takes the ring's last two slots.
        UpdateCase{"Consumer1Wrapped",
                   {{126, 0x40, false}, {1, 0x70, false}, {1, 0x10, true}},
                   false,
                   {{1, 0x8, false}},
                   2,
                   1,
                   1,
                   0x8,
                   254,
                   0x1FF0,
                   0x1FE8,
                   0},
        // Inside the third pair: the pair before it names the block called last.
        UpdateCase{"OddConsumerTakesThePairBefore",
                   {{1, 0x200, false}, {1, 0x100, true}},
                   false,
                   {{2, 0x80, false}},
                   8,
                   5,
                   0,
                   0x400,
                   252,
                   0x200,
                   0x200,
                   0x1C00}),
    [](const auto& info) { return std::string(info.param.name); });

// A dead board reads all ones: its Consumer names a ring slot the driver never wrote, so the
// called block lies outside the area. A queue its reset left inactive is not counted at all.
TEST(Update, ABlockOutsideTheAreaOrAnInactiveQueueLeavesTheCounts) {
    Queues m;
    kx7350_log_mask_set(cqueue_trace(LOG_ERROR));
    ASSERT_EQ(m.issue(kLoad, std::vector<uint64_t>(0xF, 0), false).status, KX7350_DR_OK);
    ASSERT_EQ(m.issue(kLoad, std::vector<uint64_t>(0x1F, 0), false).status, KX7350_DR_OK);
    ASSERT_TRUE(m.idle());
    cqueue* cq = m.queue(0);
    m.lock();
    ASSERT_EQ(cq->producer, 4u);
    ASSERT_EQ(cq->cmd_write, cq->cmd_kva + 0x30);
    const uint64_t named = cq->ring_kva[cq->ring_mask - 2];  // before the pair at all-ones & ~1
    EXPECT_TRUE(named < cq->cmd_bus_address || named >= cq->cmd_bus_address + 8ull * cq->cmd_size);
    m.board().kill();
    kx7350_cqueue_update(m.device(), KX7350_PRIVATE_OPEN, cq);
    m.board().revive();
    EXPECT_EQ(cq->cmd_read, cq->cmd_kva);
    EXPECT_EQ(cq->free_head, 0u);
    EXPECT_EQ(cq->free_tail, 0x3FD0u);
    const uint32_t ring_free = cq->ring_free;
    m.unlock();
    EXPECT_TRUE(has_message(m.log(), "is outside the queue, base", true));

    Kx7350_dr_hw_reset load{};
    load.load = 1;
    ASSERT_EQ(m.reset_request(load), KX7350_DR_OK);
    m.lock();
    ASSERT_EQ(cq->active, 0u);
    kx7350_cqueue_update(m.device(), KX7350_PRIVATE_OPEN, cq);
    EXPECT_EQ(cq->ring_free, ring_free);  // Consumer, now 0, would give another count
    m.unlock();
    EXPECT_TRUE(has_message(m.log(), "queue is reset", true));

    // The next reservation starts the queue again.
    const auto issued = m.issue(kLoad, {incr_reg_word(Scratch2, 1)});
    ASSERT_EQ(issued.status, KX7350_DR_OK);
    EXPECT_TRUE(m.all_retired({issued.event_id}));
    EXPECT_EQ(m.reg(Scratch2), 1u);
    EXPECT_EQ(m.board().guest_errors(), 0u);
}

}  // namespace
