// Command-queue memory and control.
#include "hwctl/cqueue.h"

#include "core/dki_bus_addr.h"
#include "core/records.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

namespace {

constexpr uint32_t kStateLowBits = 0x00FFFFFF;
constexpr uint32_t kKmemtypeMask = 0xFu << KX7350_HOSTMEM_KMEMTYPE_SHIFT;
constexpr uint32_t kPausePolls = 10000;
constexpr uint32_t kPausePollMicroseconds = 1000;
// A queue is halted within a word: the reset waits that long for it, not the pause request's bound.
constexpr uint32_t kSemaphorePausePolls = 100;
constexpr uint32_t kSemaphorePausePollMicroseconds = 100;
// The block must be reachable with 32-bit bus addresses.
constexpr int64_t kHighestAcceptable = 0xFFFFFFFFll;

uint32_t queue_control_pause(uint32_t queue) { return KX7350_QUEUE_CONTROL_PAUSE << queue; }
uint32_t queue_control_reset(uint32_t queue) { return KX7350_QUEUE_CONTROL_RESET << queue; }

// Stages of the inter-queue semaphore (Scratch0, then Scratch1) that a queue holds: the block it
// runs has raised them in its prologue and not yet given them back in its epilogue. The block is
// the one the queue's SubBase names, read from the command area up to the word it stands at;
// the area keeps the block the board called last, so a queue between blocks reads as done.
uint32_t queue_sync_stages_held(per_device* pdev, uint32_t queue) {
    const cqueue& cq = pdev->cqueue[queue];
    const uint32_t offset = KX7350_QUEUE_REGISTER_STRIDE * queue;
    const uint64_t base = kx7350_register_read64(pdev, DmaInSubBase + offset);
    const uint32_t position = kx7350_register_read32(pdev, DmaInSubConsumer + offset);
    if (!cq.cmd_kva || base < cq.cmd_bus_address || (base - cq.cmd_bus_address) / 8 >= cq.cmd_size) return 0;
    const uint64_t start = (base - cq.cmd_bus_address) / 8;
    const uint64_t words = position < cq.cmd_size - start ? position : cq.cmd_size - start;
    uint32_t stages = 0;
    for (uint64_t i = 0; i < words; ++i) {
        const uint64_t word = cq.cmd_kva[start + i];
        if (word == load_prologue[1]) stages = 1;
        else if (word == load_prologue[5] && stages == 1) stages = 2;
        else if (word == queue_sync_epilogue[0]) stages = 0;
    }
    return stages;
}

void free_bus_list(hostmem_buffer_record* memory) {
    if (memory->ba) {
        ExFreePool(memory->ba);
        memory->ba = nullptr;
    }
}

}  // namespace

int kx7350_cqueue_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hostmem_buffer_record* memory = &pdev->cqueue_memory;
    memory->state &= ~kStateLowBits;
    memory->uva = 0;
    memory->ba = nullptr;
    memory->kva = nullptr;
    memory->kva_extra = nullptr;
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_cqueue_create(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    hostmem_buffer_record* memory = &pdev->cqueue_memory;

    // A block kept from an earlier start is reused.
    if (!memory->kva) {
        memory->size = KX7350_CQUEUE_MEMORY_SIZE;
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = kHighestAcceptable;
        memory->kva = MmAllocateContiguousMemory(KX7350_CQUEUE_MEMORY_SIZE, highest);
        if (!memory->kva) {
            KX7350_LOG(LOG_ERROR, "KX7350_DKI_KMEMORY_ALLOC_CONTIG() failed\n");
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return KX7350_DR_ERR_QUEUE;
        }
        memory->state = (memory->state & ~kKmemtypeMask) |
                        (KX7350_HOSTMEM_KMEMTYPE_CONTIGUOUS << KX7350_HOSTMEM_KMEMTYPE_SHIFT);
    }

    kx7350_dki_build_bus_addr(pdev, per_open_index, memory);
    if (!memory->ba) {
        KX7350_LOG(LOG_ERROR, "Failed to get scatter gather list\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }
    if (memory->ba->entry[0].length < memory->size) {
        KX7350_LOG(LOG_ERROR, "contiguous memory isn''t contiguous\n");
        free_bus_list(memory);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_OS_MAPPING;
    }

    auto* block = static_cast<uint8_t*>(memory->kva);
    const uint64_t bus = memory->ba->entry[0].pci_address;
    for (uint32_t q = 0; q < KX7350_CQUEUE_COUNT; ++q) {
        cqueue* cq = &pdev->cqueue[q];
        cq->ring_size = KX7350_CQUEUE_RING_SLOTS;
        cq->ring_mask = KX7350_CQUEUE_RING_MASK;
        cq->ring_kva = reinterpret_cast<uint64_t*>(block + KX7350_CQUEUE_RING_STRIDE * q);
        cq->ring_bus_address = bus + KX7350_CQUEUE_RING_STRIDE * q;
        cq->cmd_size = KX7350_CQUEUE_DEFAULT_AREA_QWORDS;
        pdev->queue_map[q] = q;
        cq->free_head = 0;
        cq->free_tail = KX7350_CQUEUE_DEFAULT_AREA_QWORDS;
        cq->cmd_kva = reinterpret_cast<uint64_t*>(block + KX7350_CQUEUE_AREA_STRIDE * (q + 1));
        cq->cmd_bus_address = bus + KX7350_CQUEUE_AREA_STRIDE * (q + 1);
        cq->active = 0;
        cq->keeps_level = 0;  // a board's first start counts from 0
        cq->cmd_write = cq->cmd_kva;
        cq->cmd_read = cq->cmd_kva;
        cq->register_offset = KX7350_QUEUE_REGISTER_STRIDE * q;
        cq->sleeper_count = 0;
        cq->sleepers = nullptr;
    }
    pdev->cqueue[KX7350_QUEUE_DMA_IN].cmd_size = KX7350_CQUEUE_AREA_QWORDS[KX7350_QUEUE_DMA_IN];
    pdev->cqueue[KX7350_QUEUE_RENDER].cmd_size = KX7350_CQUEUE_AREA_QWORDS[KX7350_QUEUE_RENDER];

    // Early boards run render behind the loads; later ones give render a queue of its own.
    if (pdev->early_revision) {
        pdev->queue_map[KX7350_EVENT_CLASS_RENDER] = KX7350_QUEUE_DMA_IN;
    } else {
        pdev->queue_map[KX7350_EVENT_CLASS_UNLOAD] = KX7350_QUEUE_DMA_IN;
        pdev->queue_map[KX7350_EVENT_CLASS_RENDER] = KX7350_QUEUE_DMA_OUT;
    }

    // The records keep the bus addresses they need.
    free_bus_list(memory);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_cqueue_destroy(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    hostmem_buffer_record* memory = &pdev->cqueue_memory;
    if (memory->kva) {
        MmFreeContiguousMemory(memory->kva);
        memory->kva = nullptr;
        memory->kva_extra = nullptr;
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_cqueue_data_structure_cleanup(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    int status = kx7350_cqueue_destroy(pdev);
    if (status != KX7350_DR_OK) KX7350_LOG(LOG_ERROR, "kx7350_cqueue_destroy() failed\n");
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_cqueue_start(per_device* pdev, uint32_t per_open_index, uint32_t queue, cqueue* cq) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    if (!cq->ring_kva) {
        KX7350_LOG(LOG_ERROR, "Command queue not allocated !\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_BAD_ID;
    }

    uint32_t control = kx7350_register_read32(pdev, QueueControl);
    control &= ~queue_control_reset(queue);
    kx7350_register_write32(pdev, QueueControl, control);

    kx7350_register_write64(pdev, DmaInBase + cq->register_offset, cq->ring_bus_address);
    kx7350_register_write32(pdev, DmaInSize + cq->register_offset, cq->ring_mask);
    if (!cq->keeps_level) cq->scratch_level = 0;
    cq->keeps_level = 0;
    kx7350_register_write32(pdev, DmaInScratch + cq->register_offset, cq->scratch_level);

    cq->wrapped = 0;
    cq->producer = 0;
    cq->events_pending = 0;
    cq->free_head = 0;
    cq->free_tail = cq->cmd_size;
    cq->ring_free = cq->ring_mask;
    cq->cmd_write = cq->cmd_kva;
    cq->cmd_read = cq->cmd_kva;
    cq->active = 1;

    // The queue's reset left its Producer and Consumer at 0, matching producer 0.
    control &= ~queue_control_pause(queue);
    kx7350_register_write32(pdev, QueueControl, control);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_cqueue_reset(per_device* pdev, uint32_t per_open_index, uint32_t queue) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // A queue reset inside a bracketed block would leave the inter-queue semaphore taken for good:
    // only a full reset clears Scratch0 and Scratch1, and until then every bracketed block of the
    // other queues waits at its prologue. The queue is halted while its stage is read, so that it
    // cannot take or give back a stage meanwhile, and what it held is given back after the reset.
    // A queue that does not halt soon is reset without that: nothing it holds is known for sure.
    uint32_t stages = 0;
    uint32_t control = kx7350_register_read32(pdev, QueueControl);
    const bool taken = (kx7350_register_read32(pdev, Scratch0) | kx7350_register_read32(pdev, Scratch1)) != 0;
    if (pdev->cqueue[queue].active && taken) {
        kx7350_register_write32(pdev, QueueControl, control | queue_control_pause(queue));
        for (uint32_t poll = 0; poll < kSemaphorePausePolls; ++poll) {
            if (kx7350_register_read32(pdev, QueueStatus) & (KX7350_QUEUE_STATUS_HALTED << queue)) {
                stages = queue_sync_stages_held(pdev, queue);
                break;
            }
            KeStallExecutionProcessor(kSemaphorePausePollMicroseconds);
        }
    }
    pdev->cqueue[queue].active = 0;
    pdev->cqueue[queue].keeps_level = 0;
    ++pdev->cqueue[queue].reset_generation;
    kx7350_register_write32(pdev, QueueControl, control | queue_control_reset(queue));
    kx7350_register_write32(pdev, QueueControl, control & ~queue_control_reset(queue));
    if (stages != 0) {
        KX7350_LOG(LOG_INFO, "queue %d was reset holding %d stage(s) of the queue semaphore, giving them back.\n",
                   queue, stages);
        kx7350_register_write32(pdev, Scratch0, 0);
        if (stages == 2) kx7350_register_write32(pdev, Scratch1, 0);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_cqueue_pause(per_device* pdev, uint32_t per_open_index, uint32_t queue) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    uint32_t control = kx7350_register_read32(pdev, QueueControl);
    kx7350_register_write32(pdev, QueueControl, control | queue_control_pause(queue));
    // Busy polls: the callers hold the board mutex and the wait is bounded by the poll count.
    for (uint32_t poll = 0; poll < kPausePolls; ++poll) {
        KeStallExecutionProcessor(kPausePollMicroseconds);
        if (kx7350_register_read32(pdev, QueueStatus) & (KX7350_QUEUE_STATUS_HALTED << queue)) {
            KX7350_LOG(LOG_DETAIL, "- success.\n");
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return KX7350_DR_OK;
        }
    }
    KX7350_LOG(LOG_ERROR, "- timed out.\n");
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_ERR_HW_DEAD;
}

int kx7350_cqueue_resume(per_device* pdev, uint32_t per_open_index, uint32_t queue) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    uint32_t control = kx7350_register_read32(pdev, QueueControl);
    kx7350_register_write32(pdev, QueueControl, control & ~queue_control_pause(queue));
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_cqueue_update(per_device* pdev, uint32_t per_open_index, cqueue* cq) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    if (!cq->active) {
        KX7350_LOG(LOG_ERROR, "queue is reset\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return;
    }

    uint32_t consumer = kx7350_register_read32(pdev, DmaInConsumer + cq->register_offset) & cq->ring_mask;
    if (cq->producer < consumer)
        cq->ring_free = consumer - cq->producer - 1;
    else
        cq->ring_free = cq->ring_mask - cq->producer + consumer;

    // The board moves Consumer past a call pair when it calls the block, so the pair just
    // before Consumer names the block it runs now or ran last.
    uint64_t called = cq->cmd_bus_address;
    if (consumer > 1 || cq->wrapped) {
        consumer &= ~1u;
        called = cq->ring_kva[(consumer - 1) & cq->ring_mask];
        const uint64_t area_end = cq->cmd_bus_address + 8ull * cq->cmd_size;
        if (called < cq->cmd_bus_address || called >= area_end) {
            KX7350_LOG(LOG_ERROR, "SubRoutine %08X %08Xh is outside the queue, base %08Xh, size %Xh\n",
                       static_cast<uint32_t>(called >> 32), static_cast<uint32_t>(called),
                       static_cast<uint32_t>(cq->cmd_bus_address), cq->cmd_size);
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return;
        }
    }
    cq->cmd_read = cq->cmd_kva + (called - cq->cmd_bus_address) / 8;

    if (cq->cmd_read > cq->cmd_write) {
        cq->free_head = static_cast<uint32_t>(cq->cmd_read - cq->cmd_write);
        cq->free_tail = 0;
    } else {
        cq->free_head = static_cast<uint32_t>(cq->cmd_read - cq->cmd_kva);
        cq->free_tail = cq->cmd_size - static_cast<uint32_t>(cq->cmd_write - cq->cmd_kva);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
