// The software-state and register dumps.
#include "debug/state_dumps.h"

#include "core/copy.h"
#include "core/records.h"
#include "debug/queue_state.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

// Rows with offsets from 0x100 up to but not including 0x400 are dumped.
constexpr uint32_t kDumpFirstRegister = 0x100;
constexpr uint32_t kDumpRegisterEnd = 0x400;

const char* queue_state_name(uint32_t state) {
    // Indexed by the state value; values 6 and above print "undefined ?".
    static constexpr const char* kNames[] = {"RUNNING", "EMPTY", "PAUSED", "HALTED", "RESET", "Invalid"};
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "undefined ?";
}

void dump_queue(per_device* pdev, uint32_t per_open_index, const char* label,
                const Kx7350_diag_queue_info& info) {
    KX7350_LOG(LOG_ALWAYS, "%s command queue %d out of %d quadword full\n", label, info.used, info.size);
    if (info.clients_asleep) KX7350_LOG(LOG_ALWAYS, "!!\t%d clients asleep on queue full !!\n", info.clients_asleep);
    KX7350_LOG(LOG_ALWAYS, "Queue is %s.  There are %d events pending.\n", queue_state_name(info.state),
               info.events_pending);
    if (!info.events_pending) return;
    KX7350_LOG(LOG_ALWAYS, "- Event ID, client, scratch level, synched\n");
    // The levels the queue's Scratch register reaches if these were its last events.
    uint32_t level = info.scratch_level - info.events_pending + 1;
    // Prints at most KX7350_DIAG_QUEUE_EVENTS lines, the entries the snapshot holds, even when
    // more events are pending.
    for (uint32_t k = 0; k < info.events_pending && k < KX7350_DIAG_QUEUE_EVENTS; ++k, ++level)
        KX7350_LOG(LOG_ALWAYS, " %08Xh,\t%2d,\t%8Xh,\t%2d\n", info.events[k].event_id, info.events[k].client, level,
                   info.events[k].synched);
}

}  // namespace

int kx7350_debug_dump_sw(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    // Used and free board memory are shifted right by 20 to show MB.
    KX7350_LOG(LOG_ALWAYS, "Memory: %d MB, used %d, free %d, %d PCI\n", pdev->memory_size,
               pdev->hwmem.used_bytes >> 20, pdev->hwmem.free_bytes >> 20, pdev->bar0_size_mb);
    // The record lives in driver memory and goes through the copy routines' kernel-record path.
    Kx7350_diag_queue_status snapshot;
    // mutex_held 1: the snapshot neither takes nor releases the mutex already held here.
    int status = kx7350_ioctl_diag_queue_status(pdev, per_open_index, kx7350_kernel_record(&snapshot), 1);
    if (status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "kx7350_ioctl_diag_queue_status() failed, status = 0X%X\n", status);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return status;
    }
    // Printed in the order render, DMA in, DMA out, which are queues 1, 0 and 2.
    dump_queue(pdev, per_open_index, "Render", snapshot.queue[1]);
    dump_queue(pdev, per_open_index, "DMA in", snapshot.queue[0]);
    dump_queue(pdev, per_open_index, "DMA out", snapshot.queue[2]);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_debug_dump_hw(per_device* pdev, uint32_t per_open_index) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    KX7350_LOG(LOG_ALWAYS, "Register values:\n");
    // The table is walked in its own order up to its end marker; rows outside the range are
    // skipped, not ended on.
    for (const register_table_entry& row : register_table) {
        if (row.offset == KX7350_REGISTER_TABLE_END) break;
        if (row.offset < kDumpFirstRegister || row.offset >= kDumpRegisterEnd) continue;
        // Each row is read as 64 bits and printed high word first.
        const uint64_t value = kx7350_register_read64(pdev, row.offset);
        KX7350_LOG(LOG_ALWAYS, "    0x%08X: 0x%08X:%08X - %s\n", row.offset, static_cast<uint32_t>(value >> 32),
                   static_cast<uint32_t>(value), row.name);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
