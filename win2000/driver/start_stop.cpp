// Board start and stop: bringing an attached board into service with the resources the Plug and
// Play manager gave it, and taking it out of service again. A start that fails part way releases
// what it had set up with the stop's own release steps.
#include "core/board_hold.h"
#include "core/data_structure_init.h"
#include "core/low32.h"
#include "core/records.h"
#include "dma/dma_peer_hold.h"
#include "dma/dma_peer_reset.h"
#include "hwctl/board_drain.h"
#include "hwctl/bus_pulse.h"
#include "hwctl/config_cycles.h"
#include "hwctl/hw_reset.h"
#include "hwctl/isr.h"
#include "hwctl/registers.h"
#include "hwctl/sync.h"
#include "win2000/driver/shell.h"
#include "win2000/driver/shell_trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

constexpr uint32_t kx7350_PCI_BAR1_SIZE = 0x1000;
constexpr uint32_t KX7350_CONFIG_HEADER_SIZE = 256;
constexpr uint32_t kSettingUnset = 0xFFFFFFFF;
constexpr uint32_t kLeastBoardMapping = 0x1000000;  // 16 MB: smaller mappings are not tried
constexpr uint16_t kNoLocation = 0xFFFF;
constexpr uint16_t kCommandMemorySpace = 0x0002;
constexpr uint16_t kCommandBusMaster = 0x0004;
constexpr uint32_t kBridgeLineDword = 0x0C;     // cache line size (byte 0x0C), latency timer (0x0D)
constexpr uint32_t kDeviceSpecificDword = 0x40;

// What the start request's resource lists give; 0 where they give nothing.
struct kx7350_resources {
    uint64_t register_raw;
    uint64_t register_translated;
    uint64_t memory_raw;
    uint64_t memory_translated;
    uint32_t raw_level;
    uint32_t translated_level;
    uint32_t translated_vector;
    uintptr_t translated_affinity;
};

// Walks the first full descriptor of both lists side by side, the raw list deciding count and
// types. False when a memory range's translation is unusable.
bool kx7350_read_resources(per_device* pdev, const CM_RESOURCE_LIST* raw, const CM_RESOURCE_LIST* translated,
                           kx7350_resources* found) {
    constexpr const char* kx7350_routine = "kx7350_start";
    if (raw->Count == 0 || translated->Count == 0) return true;  // no descriptor at all
    const CM_PARTIAL_RESOURCE_LIST& raw_list = raw->List[0].PartialResourceList;
    const CM_PARTIAL_RESOURCE_LIST& translated_list = translated->List[0].PartialResourceList;
    for (uint32_t i = 0; i < raw_list.Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& r = raw_list.PartialDescriptors[i];
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& t = translated_list.PartialDescriptors[i];
        switch (r.Type) {
            case CmResourceTypePort:
                KX7350_LOG(LOG_INFO, "Resource allocation: IO port allocated. Ignoring.\r\n");
                break;
            case CmResourceTypeInterrupt:
                KX7350_LOG(LOG_INFO, "Resource allocation: Interrupt at   level 0x%0X, vector 0x%0X, affinity 0x%0X\r\n",
                           r.u.Interrupt.Level, r.u.Interrupt.Vector, static_cast<uint32_t>(r.u.Interrupt.Affinity));
                KX7350_LOG(LOG_INFO,
                           "Resource allocation: (translated to level 0x%0X, vector 0x%0X, affinity 0x%0X)\r\n",
                           t.u.Interrupt.Level, t.u.Interrupt.Vector, static_cast<uint32_t>(t.u.Interrupt.Affinity));
                found->raw_level = r.u.Interrupt.Level;
                found->translated_level = t.u.Interrupt.Level;
                found->translated_vector = t.u.Interrupt.Vector;
                found->translated_affinity = t.u.Interrupt.Affinity;
                break;
            case CmResourceTypeMemory: {
                auto raw_start = static_cast<uint64_t>(r.u.Memory.Start.QuadPart);
                auto translated_start = static_cast<uint64_t>(t.u.Memory.Start.QuadPart);
                KX7350_LOG(LOG_INFO, "Resource allocation: Memory found at 0x%0X, length 0x%0X\r\n",
                           static_cast<uint32_t>(raw_start), r.u.Memory.Length);
                KX7350_LOG(LOG_INFO, "Resource allocation: (translated to  0x%0X, length 0x%0X)\r\n",
                           static_cast<uint32_t>(translated_start), t.u.Memory.Length);
                if (t.u.Memory.Length < r.u.Memory.Length || t.u.Memory.Length == 0) {
                    KX7350_LOG(LOG_INFO, "Resource allocation: Invalid translated length. Failing\r\n");
                    return false;
                }
                if (r.u.Memory.Length == kx7350_PCI_BAR1_SIZE) {
                    KX7350_LOG(LOG_INFO, "Resource allocation: BAR1\r\n");
                    found->register_raw = raw_start;
                    found->register_translated = translated_start;
                    KX7350_LOG(LOG_INFO, "PCI BAR 1 = 0x%016llX\n", static_cast<unsigned long long>(raw_start));
                } else {
                    KX7350_LOG(LOG_INFO, "Resource allocation: BAR0\r\n");
                    found->memory_raw = raw_start;
                    found->memory_translated = translated_start;
                    KX7350_LOG(LOG_INFO, "PCI BAR 0 = 0x%016llX\n", static_cast<unsigned long long>(raw_start));
                }
                break;
            }
            default:
                KX7350_LOG(LOG_INFO, "Unknown resource type allocated.\r\n");
                break;
        }
    }
    return true;
}

// Maps the start of board memory into kernel space as far as PCI_BAR0_MAX_SIZE_MB asks, halving
// the size after each failed attempt down to 16 MB. memory_kva alone tells whether it worked.
void kx7350_map_board_memory(per_device* pdev) {
    constexpr const char* kx7350_routine = "kx7350_start";
    hw_mapping& mapping = pdev->hw_mapping;
    mapping.memory_kva = nullptr;
    mapping.memory_mapped = 0;
    uint32_t setting = kx7350_host()->pci_bar0_max_size_mb;
    if (setting == 0 || setting == kSettingUnset || mapping.memory_physical == 0) return;
    // Sizes in 64 bits: a 4096 MB window must not wrap to nothing.
    uint64_t wanted = uint64_t{pdev->bar0_size_mb} << 20;
    if (setting < pdev->bar0_size_mb) wanted = uint64_t{setting} << 20;
    while (wanted > 0xFFFFFFFFu) wanted >>= 1;  // the mapped length is kept in 32 bits
    mapping.memory_mapped = static_cast<uint32_t>(wanted);
    KX7350_LOG(LOG_INFO, "Mapping BAR0 size of %d MB.\n", mapping.memory_mapped >> 20);
    PHYSICAL_ADDRESS start;
    start.QuadPart = static_cast<int64_t>(mapping.memory_physical);
    while (mapping.memory_mapped >= kLeastBoardMapping) {
        mapping.memory_kva = static_cast<uint8_t*>(MmMapIoSpace(start, mapping.memory_mapped, MmNonCached));
        if (mapping.memory_kva) break;
        mapping.memory_mapped >>= 1;
    }
}

// Latency timer and cache line size of the board's bridge, when configured and the bridge is
// known; the other bits of the dword are written back as read.
void kx7350_tune_bridge(per_device* pdev) {
    per_host* host = kx7350_host();
    if (host->pci_br_lt == kSettingUnset && host->pci_br_cls == kSettingUnset) return;
    if (pdev->bridge_bus == kNoLocation || pdev->bridge_slot == kNoLocation) return;
    uint32_t value = kx7350_config_cycle_read(pdev->bridge_bus, pdev->bridge_slot, 0, kBridgeLineDword);
    if (host->pci_br_lt != kSettingUnset) value = (value & ~0xFF00u) | (host->pci_br_lt & 0xFF) << 8;
    if (host->pci_br_cls != kSettingUnset) value = (value & ~0xFFu) | (host->pci_br_cls & 0xFF);
    kx7350_config_cycle_write(pdev->bridge_bus, pdev->bridge_slot, 0, kBridgeLineDword, value);
}

// The low half of the board's device-specific configuration dword 0x40 is cleared.
void kx7350_clear_device_word(per_device* pdev) {
    uint32_t value = 0xFFFFFFFF;
    uint32_t slot = pdev->pci_slot & 0x1F;  // function 0
    HalGetBusDataByOffset(PCIConfiguration, pdev->pci_bus, slot, &value, kDeviceSpecificDword, sizeof value);
    value &= 0xFFFF0000u;
    HalSetBusDataByOffset(PCIConfiguration, pdev->pci_bus, slot, &value, kDeviceSpecificDword, sizeof value);
}

// The stop's release steps, each acting only on what exists: masked reset, disconnection, end of
// the service thread, crash-capture disarm, unmapping, the data structures.
void kx7350_release_board(per_device* pdev, const char* kx7350_routine) {
    // The board leaves service before anything is released: a request of another board's handle
    // (a sync naming this board) that finds it started under this mutex is done with it by now,
    // and one that comes later finds it stopped.
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    const bool was_started = kx7350_board_started(pdev);
    __atomic_store_n(&pdev->started, 0u, __ATOMIC_RELEASE);
    if (pdev->hw_mapping.register_kva) kx7350_hw_reset(pdev, KX7350_PRIVATE_OPEN, RUN, DISABLE, HARD);
    if (was_started) kx7350_sync_board_leaving(pdev);
    kx7350_drain_board_leaving(pdev);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    // The peer's halves of copies with this board go too; a copy asleep between its segments
    // wakes to find its halves reset, and nothing of the board is released while it holds it.
    if (was_started) {
        kx7350_peer_board_leaving(pdev);
        kx7350_board_wait_for_holds(pdev);
    }

    if (pdev->interrupt_connected == 1) {
        KX7350_LOG(LOG_INFO, "above IoDisconnectInterrupt()\n");
        IoDisconnectInterrupt(pdev->interrupt_object);
        pdev->interrupt_connected = 0;
        pdev->interrupt_object = nullptr;
    }
    // Returns once the thread has ended (past the 1000 ms line if need be) and no DPC of the
    // board is queued: nothing below may be released while either could still run.
    kx7350_isr_sw_stop(pdev);

    per_host* host = kx7350_host();
    if (pdev->hw_mapping.memory_kva && pdev->hw_mapping.memory_kva == host->bsod_destination) {
        // Disarmed before the VGA mapping goes: a crash callback may run at any moment.
        __atomic_store_n(&host->bsod_armed, 0u, __ATOMIC_SEQ_CST);
        void* source = host->bsod_source;
        host->bsod_destination = nullptr;
        host->bsod_source = nullptr;
        if (source) MmUnmapIoSpace(source, KX7350_VGA_PLANE_BYTES);
    }
    if (pdev->hw_mapping.register_kva) {
        // Creates test the mapping without a lock.
        uint8_t* registers = pdev->hw_mapping.register_kva;
        __atomic_store_n(&pdev->hw_mapping.register_kva, nullptr, __ATOMIC_RELEASE);
        MmUnmapIoSpace(registers, kx7350_PCI_BAR1_SIZE);
    }
    if (pdev->hw_mapping.memory_kva) {
        MmUnmapIoSpace(pdev->hw_mapping.memory_kva, pdev->hw_mapping.memory_mapped);
        pdev->hw_mapping.memory_kva = nullptr;
    }
    kx7350_driver_data_structure_cleanup(pdev);
}

// The start request's resources; false, after the line that says why, when the lists are
// missing or unusable or lack the register window or the interrupt.
bool kx7350_start_resources(per_device* pdev, IRP* irp, kx7350_resources* found) {
    constexpr const char* kx7350_routine = "kx7350_start";
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    CM_RESOURCE_LIST* raw = stack->Parameters.StartDevice.AllocatedResources;
    CM_RESOURCE_LIST* translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
    if (!raw || !translated) {
        KX7350_LOG(LOG_ERROR, "AllocatedResources list bad.\r\n");
        return false;
    }
    if (!kx7350_read_resources(pdev, raw, translated, found)) return false;
    if (found->register_translated == 0) {
        KX7350_LOG(LOG_ERROR, "Invalid PCI configuration, required resource not allocated. Need BAR1 memory window.");
        return false;
    }
    if (found->translated_level == 0) {
        KX7350_LOG(LOG_ERROR, "Invalid PCI configuration, required resource not allocated. Need interrupt.");
        return false;
    }
    return true;
}

// The interrupt path in its bring-up order: the service thread, the DPCs, the connection. False,
// after the line that says why, when the thread or the connection cannot be had.
bool kx7350_connect_interrupt_path(per_device* pdev, const kx7350_resources& found) {
    constexpr const char* kx7350_routine = "kx7350_start";
    __atomic_store_n(&pdev->isr_sw_state, 1u, __ATOMIC_RELEASE);
    // The semaphore outlives the threads: the new one starts with the wake-ups of the words still
    // handed over, not with releases an earlier thread left untaken.
    kx7350_isr_sw_wakeup_recount(pdev);
    pdev->isr_sw_thread = nullptr;
    KX7350_LOG(LOG_INFO, "above PsCreateSystemThread(kx7350_isr_sw)\n");
    NTSTATUS created = PsCreateSystemThread(&pdev->isr_sw_thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                            kx7350_isr_sw, pdev);
    if (!NT_SUCCESS(created)) {
        pdev->isr_sw_thread = nullptr;
        KX7350_LOG(LOG_ERROR, "PsCreateSystemThread() failed\n");
        return false;
    }
    for (KDPC& dpc : pdev->dpc) KeInitializeDpc(&dpc, kx7350_isr_dpc, pdev);

    // Level-sensitive and shared, whatever the descriptor's flags say.
    NTSTATUS connected = IoConnectInterrupt(&pdev->interrupt_object, kx7350_isr_hw, pdev, &pdev->interrupt_lock,
                                            found.translated_vector, static_cast<KIRQL>(found.translated_level),
                                            static_cast<KIRQL>(found.translated_level), LevelSensitive, TRUE,
                                            found.translated_affinity, FALSE);
    if (!NT_SUCCESS(connected)) {
        pdev->interrupt_object = nullptr;
        KX7350_LOG(LOG_ERROR, "IoConnectInterrupt(%d) failed\n", found.translated_vector);
        return false;
    }
    pdev->interrupt_connected = 1;
    return true;
}

// The board's configuration header as no pulse of its bridge's bus met it. A pulse clears the
// board's command register and windows until it has given them back, and the read goes through
// the bus driver, which no mutex may be held for: the header is read between two looks at the
// pulses ended that agree, again while they differ. *pulses is the count it was read at, for the
// start to look at again once the board is in service. False, after its line, when the read fails.
bool kx7350_read_header_no_pulse_met(per_device* pdev, uint8_t header[KX7350_CONFIG_HEADER_SIZE],
                                     uint32_t* pulses) {
    constexpr const char* kx7350_routine = "kx7350_start";
    *pulses = kx7350_bus_pulses_ended();
    for (;;) {
        NTSTATUS read = kx7350_read_write_config_space(pdev->physical_device_object, 0, header, 0,
                                                       KX7350_CONFIG_HEADER_SIZE);
        if (read < 0) {
            KX7350_LOG(LOG_ERROR,
                       "KX7350_read_write_config_space() failed for read. Code 0x%0X\r\n", read);
            return false;
        }
        const uint32_t after = kx7350_bus_pulses_ended();
        if (after == *pulses) return true;
        *pulses = after;
    }
}

// What the start keeps of the header and the resources; false, after its line, when the board
// does not decode its memory.
bool kx7350_take_configuration(per_device* pdev, const uint8_t header[KX7350_CONFIG_HEADER_SIZE],
                               const kx7350_resources& found) {
    constexpr const char* kx7350_routine = "kx7350_start";
    auto word = [header](uint32_t offset) { return static_cast<uint16_t>(header[offset] | header[offset + 1] << 8); };
    KX7350_LOG(LOG_DETAIL, "kx7350 found: Vendor ID = 0x%04x, Device ID = 0x%04x \r\n", word(0x00), word(0x02));
    KX7350_LOG(LOG_INFO, "CacheLineSize = %d (0x%x)\r\n", header[0x0C], header[0x0C]);
    uint16_t command = word(0x04);
    if (!(command & kCommandMemorySpace)) {
        KX7350_LOG(LOG_ERROR, "Device disabled. Memory command bit not enabled in pci config space.\r\n");
        return false;
    }
    if (!(command & kCommandBusMaster)) KX7350_LOG(LOG_ERROR, "Bus Mastering for this device is disabled.\r\n");

    const per_host* host = kx7350_host();
    pdev->hw_mapping.register_physical = found.register_translated;
    pdev->hw_mapping.register_bus = found.register_raw;
    pdev->hw_mapping.memory_physical = found.memory_translated;
    pdev->hw_mapping.memory_bus = found.memory_raw;
    pdev->interrupt_line = static_cast<uint8_t>(found.raw_level);
    pdev->pci_revision = static_cast<uint8_t>(host->force_pci_rev != 0 ? host->force_pci_rev : header[0x08]);
    pdev->pci_subsystem_id = word(0x2E);
    return true;
}

// The register window mapped, the board held in a hard reset with interrupts masked (until the
// thread, the DPCs and the connection are in place), its memory sized from HwStatus and mapped.
// A board that does not answer is marked failed by the reset; the start goes on. False, after
// its line, when the register window cannot be mapped.
bool kx7350_map_and_size_board(per_device* pdev) {
    constexpr const char* kx7350_routine = "kx7350_start";
    PHYSICAL_ADDRESS registers;
    registers.QuadPart = static_cast<int64_t>(pdev->hw_mapping.register_physical);
    // Creates test the mapping without a lock.
    __atomic_store_n(&pdev->hw_mapping.register_kva,
                     static_cast<uint8_t*>(MmMapIoSpace(registers, kx7350_PCI_BAR1_SIZE, MmNonCached)),
                     __ATOMIC_RELEASE);
    if (!pdev->hw_mapping.register_kva) {
        KX7350_LOG(LOG_ERROR, "MmMapIoSpace(kx7350_PCI_BAR1_SIZE) failed\r\n");
        return false;
    }
    KX7350_LOG(LOG_INFO, "per_device->hw_mapping.register_kva   = 0x%08X\r\n", kx7350_low32(pdev->hw_mapping.register_kva));

    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    kx7350_hw_reset(pdev, KX7350_PRIVATE_OPEN, RUN, DISABLE, HARD);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);

    // Read where no pulse has the window away: all ones would give the board the largest memory
    // and window there are.
    per_host* host = kx7350_host();
    MUTEX_ENTER(nullptr, host->bus_reset_mutex);
    uint32_t hw_status = kx7350_register_read32(pdev, HwStatus);
    MUTEX_EXIT(nullptr, host->bus_reset_mutex);
    pdev->memory_size = kx7350_hwstatus_memory_mb(hw_status);
    pdev->bar0_size_mb = kx7350_hwstatus_window_mb(hw_status);

    kx7350_map_board_memory(pdev);
    KX7350_LOG(LOG_INFO, "per_device->hw_mapping.memory_kva   = 0x%08X\r\n", kx7350_low32(pdev->hw_mapping.memory_kva));
    KX7350_LOG(LOG_INFO, "memory_size = %d MB, PCI BAR0 size = %d MB, mapped = %d MB\n", pdev->memory_size,
               pdev->bar0_size_mb, pdev->hw_mapping.memory_mapped >> 20);
    return true;
}

// The board in service, and requests held meanwhile let through. A pulse finds only boards in
// service: one since the header was read (at `pulses`) reset this board behind the start's back
// (its registers, its queues) without leaving it owed a reset. Looked at once no pulse is under
// way, as one that looked for boards before the flag was set may not have reached the bus yet;
// every later one finds the board in service.
void kx7350_put_in_service(per_device* pdev, uint32_t pulses) {
    constexpr const char* kx7350_routine = "kx7350_start";
    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    __atomic_store_n(&pdev->started, 1u, __ATOMIC_RELEASE);
    if (kx7350_bus_pulses_ended() != pulses) kx7350_peer_pulsed_while_starting(pdev);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    __atomic_store_n(&pdev->hold_requests, 0u, __ATOMIC_RELAXED);
    kx7350_process_queued_requests(pdev);
}

// Every step of a start after the entry tests; a failure answers STATUS_UNSUCCESSFUL and leaves
// the release to the caller.
NTSTATUS kx7350_bring_up(per_device* pdev, IRP* irp) {
    constexpr const char* kx7350_routine = "kx7350_start";
    kx7350_resources found{};
    if (!kx7350_start_resources(pdev, irp, &found)) return STATUS_UNSUCCESSFUL;
    uint8_t header[KX7350_CONFIG_HEADER_SIZE] = {};
    uint32_t pulses = 0;
    if (!kx7350_read_header_no_pulse_met(pdev, header, &pulses)) return STATUS_UNSUCCESSFUL;
    if (!kx7350_take_configuration(pdev, header, found)) return STATUS_UNSUCCESSFUL;
    if (!kx7350_map_and_size_board(pdev)) return STATUS_UNSUCCESSFUL;

    // Tested only after the interrupt path is in place, as the board's bring-up order has it.
    int initialised = kx7350_driver_data_structure_init(pdev);

    uint16_t function = 0;
    kx7350_get_bus_location(pdev->physical_device_object, &pdev->pci_bus, &pdev->pci_slot, &function);
    KX7350_LOG(LOG_DETAIL, "kx7350 found at bus %d, slot %d\n", pdev->pci_bus, pdev->pci_slot);
    kx7350_find_zephor_bridge(pdev, pdev->pci_bus);
    kx7350_find_peer_kx7350(pdev);

    if (!kx7350_connect_interrupt_path(pdev, found)) return STATUS_UNSUCCESSFUL;

    MUTEX_ENTER(nullptr, pdev->per_device_mutex);
    kx7350_hw_reset(pdev, KX7350_PRIVATE_OPEN, RUN, ENABLE, SOFT);
    // Crash-image hand-off, still holding the board's mutex: a board with the whole saved-screen
    // block mapped writes out a crash image saved in its memory and may become the destination.
    if (pdev->hw_mapping.memory_kva && pdev->hw_mapping.memory_mapped >= KX7350_BSOD_BLOCK_BYTES)
        kx7350_panic_dump_and_setup(pdev, pdev->hw_mapping.memory_kva);
    MUTEX_EXIT(nullptr, pdev->per_device_mutex);

    if (initialised != KX7350_DR_OK) return STATUS_UNSUCCESSFUL;  // the initialiser wrote its own lines

    KX7350_LOG(LOG_INFO, "KX7350 now attached\n");
    kx7350_attach_success_print(pdev);
    kx7350_tune_bridge(pdev);
    kx7350_clear_device_word(pdev);
    kx7350_put_in_service(pdev, pulses);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS kx7350_start(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    NTSTATUS status;
    if (kx7350_board_started(pdev)) {
        // Refused as it is: stopping a running board here would pull it from under its clients.
        KX7350_LOG(LOG_ERROR, "Attempt to start device that is already started\r\n");
        status = STATUS_UNSUCCESSFUL;
    } else if (!pdev->attached) {
        KX7350_LOG(LOG_ERROR, "Attempt to start device that is not attached\r\n");
        kx7350_hw_stop(pdev);
        status = STATUS_DELETE_PENDING;
    } else {
        status = kx7350_bring_up(pdev, irp);
        if (!NT_SUCCESS(status)) kx7350_release_board(pdev, __func__);
    }
    KX7350_LOG(LOG_INFO, "status = %d\r\n", status);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_hw_stop(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (!pdev) {
        KX7350_LOG(LOG_ERROR, "per_device is NULL");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    if (!kx7350_board_started(pdev)) {
        KX7350_LOG(LOG_ERROR, "Attempt to stop device that is already stopped\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_OK;
    }
    if (!pdev->attached) {
        KX7350_LOG(LOG_ERROR, "Attempt to stop device that is not attached\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    kx7350_release_board(pdev, __func__);  // clears the started flag first
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
