// Bringing a board's tables into their initial state at board start, the start banner, and
// releasing the tables at board stop.
#include "core/data_structure_init.h"

#include "core/open_close.h"
#include "core/records.h"
#include "debug/timing.h"
#include "dma/dma_init.h"
#include "hwctl/config.h"
#include "hwctl/cqueue.h"
#include "hostmem/hostmem_cleanup.h"
#include "hostmem/hostmem_init.h"
#include "hwmem/hwmem_init.h"
#include "render/render_init.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

constexpr uint16_t kSubsystemDualA = 0x1005;
constexpr uint16_t kSubsystemDualB = 0x1006;
constexpr uint16_t kNoLocation = 0xFFFF;

const char* board_label(uint16_t subsystem_id) {
    switch (subsystem_id) {
        case kSubsystemDualA:
            return "KX7350D (a)";
        case kSubsystemDualB:
            return "KX7350D (b)";
        default:
            return "KX7350     ";
    }
}

// The statistics a start begins from. The unload rows, event_exec and the sync statistics are
// left to the diagnostics' timer reset.
void reset_start_statistics(per_device* pdev) {
    // Opens arriving during the start update the board mutex's figures inside the mutex: they are
    // cleared inside it too, taken directly so that this taking counts for nothing.
    mutex_record& board_mutex = pdev->per_device_mutex;
    ExAcquireFastMutex(&board_mutex.lock);
    board_mutex.held_total = 0;
    board_mutex.wait_total = 0;
    board_mutex.count = 0;
    ExReleaseFastMutex(&board_mutex.lock);
    for (uint32_t k = 0; k < 2; ++k) {  // load and render
        pdev->timers.event_life[k] = 0;
        pdev->timers.retired_count[k] = 0;
    }
    pdev->timers.interrupt_time = 0;
    pdev->timers.interrupt_count = 0;
}

}  // namespace

int kx7350_driver_data_structure_init(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");

    // A step that fails ends the start; the log names the routine.
#define KX7350_INIT_STEP(routine)                          \
    do {                                                   \
        int step_status = routine(pdev);                   \
        if (step_status != KX7350_DR_OK) {                 \
            KX7350_LOG(LOG_ERROR, #routine "() failed\n"); \
            KX7350_LOG(LOG_TRACE, "EXIT\n");               \
            return step_status;                            \
        }                                                  \
    } while (0)

    KX7350_INIT_STEP(kx7350_open_data_structure_init);
    KX7350_INIT_STEP(kx7350_hwmem_data_structure_init);
    KX7350_INIT_STEP(kx7350_hostmem_data_structure_init);
    KX7350_INIT_STEP(kx7350_load_data_structure_init);
    KX7350_INIT_STEP(kx7350_render_data_structure_init);
    {
        // The driver's last close, on whichever board, walks every board's mapping entries under
        // the driver-wide mutex, also while this board starts: they are set up under it too. Host-
        // buffer entries a close of this board could not remove give back their buffers' map
        // counts first; set up anew, the table would forget them and the buffers would never go.
        per_host* host = kx7350_host();
        MUTEX_ENTER(nullptr, host->per_host_mutex);
        kx7350_hostmem_release_left_mappings(pdev);
        int map_status = kx7350_map_data_structure_init(pdev);
        MUTEX_EXIT(nullptr, host->per_host_mutex);
        if (map_status != KX7350_DR_OK) {
            KX7350_LOG(LOG_ERROR, "kx7350_map_data_structure_init() failed\n");
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return map_status;
        }
    }
    kx7350_render_clear_cache(pdev);  // cannot fail
    KX7350_INIT_STEP(kx7350_cqueue_data_structure_init);

    if (pdev->pci_revision == 0)
        KX7350_LOG(LOG_ERROR, "PCI Revision was not read from the hardware.\n");
    if (pdev->pci_revision < 2) pdev->early_revision = 1;

    // Every queue change happens under the board mutex, creation included.
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    int create_status = kx7350_cqueue_create(pdev, KX7350_PRIVATE_OPEN);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    if (create_status != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "kx7350_cqueue_create() failed\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return create_status;
    }

    KX7350_INIT_STEP(kx7350_counter_clear);
#undef KX7350_INIT_STEP

    // After the mutex's release above, so that the start counts from zero.
    reset_start_statistics(pdev);
    // The peer table and a copy on another board read it whole, at any time.
    __atomic_store_n(&pdev->peer_index, -1, __ATOMIC_RELAXED);
    pdev->pci_bus = kNoLocation;
    pdev->pci_slot = kNoLocation;
    pdev->bridge_bus = kNoLocation;
    pdev->bridge_slot = kNoLocation;
    kx7350_timers_clear(pdev);  // every event, interrupt and sync row counts from this start
    pdev->timers.start_tsc = ReadTimeStampCounter();

    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

int kx7350_driver_data_structure_cleanup(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    kx7350_cqueue_data_structure_cleanup(pdev);  // the board was reset first: it reads no queue
    kx7350_hwmem_data_structure_cleanup(pdev);
    kx7350_hostmem_data_structure_cleanup(pdev);
    kx7350_load_data_structure_cleanup(pdev);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}

void kx7350_attach_success_print(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    const char* label = board_label(pdev->pci_subsystem_id);

    KX7350_LOG(LOG_ALWAYS, "KX7350 SW: version %d.%d.%06d Built %s %s OS version %d\n",
               KX7350_VERSION_MAJOR, KX7350_VERSION_MINOR, KX7350_VERSION_BUILD, __TIME__, __DATE__,
               KX7350_OS_VERSION);
    KX7350_LOG(LOG_ALWAYS,
               "KX7350 HW: %s PCI rev %d, %d MB memory, %d MB on PCI bus, %d MB mapped\n", label,
               pdev->pci_revision, pdev->memory_size, pdev->bar0_size_mb,
               pdev->hw_mapping.memory_mapped >> 20);

    const uint16_t own_id = pdev->pci_subsystem_id;
    // The peer's start may write it meanwhile.
    const int32_t peer_index = __atomic_load_n(&pdev->peer_index, __ATOMIC_RELAXED);
    if ((own_id == kSubsystemDualA || own_id == kSubsystemDualB) && peer_index != -1) {
        KX7350_LOG(LOG_ALWAYS, "KX7350D: Found peer. This device #%d, peer device #%d\n",
                   pdev->per_device_index, peer_index);
        // The halves pair only as (a) with (b); a wrong pairing is reported and left as it is.
        const per_device* peer = nullptr;
        if (peer_index >= 0 && peer_index < static_cast<int32_t>(KX7350_MAX_BOARDS))
            peer = __atomic_load_n(&kx7350_host()->board_table[peer_index], __ATOMIC_ACQUIRE);
        if (peer) {
            const uint16_t wanted = own_id == kSubsystemDualA ? kSubsystemDualB : kSubsystemDualA;
            if (peer->pci_subsystem_id != wanted)
                KX7350_LOG(LOG_ERROR,
                           "KX7350D: Unsupported pairing. This device 0x%04X, peer 0x%04X\n",
                           own_id, peer->pci_subsystem_id);
        }
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
}
