// Board attach, detach and device naming.
#include <cstring>

#include "core/low32.h"
#include "core/records.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

namespace {

constexpr uint32_t KX7350_NAME_TAG = 0x6D614E6B;  // 'kNam'
constexpr uint32_t KX7350_NUMBER_ROOM = 32;       // bytes for the board number's digits
constexpr uint32_t KX7350_CONFIG_HEADER_SIZE = 256;

// The standard media device class; the interface is registered and never enabled.
constexpr GUID KX7350_MEDIA_CLASS = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

void kx7350_free_name(UNICODE_STRING* name) {
    if (name->Buffer) ExFreePool(name->Buffer);
    name->Buffer = nullptr;
    name->Length = 0;
    name->MaximumLength = 0;
}

// Board slots are written here only; board selection and the peer table read them from client
// threads while the Plug and Play manager attaches and detaches other boards.
void kx7350_board_slot_set(per_host* host, uint32_t index, per_device* board) {
    __atomic_store_n(&host->board_table[index], board, __ATOMIC_RELEASE);
}

// A failed attach releases what it made, in the order of the remove path: the board's own
// bookkeeping, then the stack attachment, then the device object.
void kx7350_attach_undo(per_device* pdev, DEVICE_OBJECT* device_object, bool locks, bool link) {
    if (locks) {
        kx7350_per_open_lock_cleanup(pdev);
        kx7350_per_device_lock_cleanup(pdev);
    }
    if (link) IoDeleteSymbolicLink(&pdev->dos_device_name);
    kx7350_free_name(&pdev->dos_device_name);
    if (pdev->interface_name.Buffer) RtlFreeUnicodeString(&pdev->interface_name);
    if (pdev->lower_device_object) IoDetachDevice(pdev->lower_device_object);
    pdev->lower_device_object = nullptr;
    IoDeleteDevice(device_object);
}

// The new board's record, in its device object's extension, before its locks: zeroed, numbered,
// tied to its device objects, neither attached nor started, its events and lists idle.
void kx7350_board_record_init(per_device* record, DEVICE_OBJECT* device_object, DEVICE_OBJECT* physical_device_object,
                              uint32_t index) {
    std::memset(record, 0, sizeof *record);
    record->per_device_index = index;
    record->attached = 0;
    record->started = 0;
    record->physical_device_object = physical_device_object;
    record->device_object = device_object;
    record->hold_requests = 0;
    device_object->Flags |= DO_DIRECT_IO;
    KeInitializeSpinLock(&record->interrupt_lock);
    KeInitializeEvent(&record->remove_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&record->stop_event, SynchronizationEvent, TRUE);
    // No copy is busy with or holds the new board.
    KeInitializeEvent(&record->peer_copy_idle, NotificationEvent, TRUE);
    KeInitializeEvent(&record->holds_gone, NotificationEvent, TRUE);
    kx7350_drain_init(&record->drain);
    InitializeListHead(&record->hold_queue);
    record->io_count = 1;  // the attached device's own reference; the remove path drops it
}

}  // namespace

void kx7350_build_device_name(const WCHAR* prefix, UNICODE_STRING* name, uint32_t number) {
    UNICODE_STRING prefix_string;
    RtlInitUnicodeString(&prefix_string, prefix);
    name->Length = 0;
    name->MaximumLength = 0;
    name->Buffer = nullptr;

    UNICODE_STRING digits;
    digits.Buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, KX7350_NUMBER_ROOM, KX7350_NAME_TAG));
    if (!digits.Buffer) return;
    digits.Length = 0;
    digits.MaximumLength = KX7350_NUMBER_ROOM;
    RtlIntegerToUnicodeString(number, 10, &digits);

    // Zero-filled, so that the name is followed by a NUL character.
    uint16_t room = static_cast<uint16_t>(prefix_string.Length + digits.Length + sizeof(WCHAR));
    name->Buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, room, KX7350_NAME_TAG));
    if (name->Buffer) {
        std::memset(name->Buffer, 0, room);
        name->MaximumLength = room;
        RtlAppendUnicodeStringToString(name, &prefix_string);
        RtlAppendUnicodeStringToString(name, &digits);
    }
    ExFreePool(digits.Buffer);
}

NTSTATUS kx7350_attach(DRIVER_OBJECT* driver_object, DEVICE_OBJECT* physical_device_object) {
    per_device* pdev = nullptr;  // the board's record once it is set up; until then lines show "--"
    per_host* host = kx7350_host();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KX7350_LOG(LOG_TRACE, "ENTER\n");

    if (!physical_device_object) {
        KX7350_LOG(LOG_ERROR, "Enumeration request, returning NO_MORE_ENTRIES\n");
        status = STATUS_NO_MORE_ENTRIES;
    } else {
        // Identity first: nothing is made for a function that is not a board of ours.
        uint8_t header[KX7350_CONFIG_HEADER_SIZE] = {};
        NTSTATUS read = kx7350_read_write_config_space(physical_device_object, 0, header, 0, sizeof header);
        uint16_t vendor_id = static_cast<uint16_t>(header[0] | header[1] << 8);
        uint16_t device_id = static_cast<uint16_t>(header[2] | header[3] << 8);
        uint32_t index = KX7350_MAX_BOARDS;
        if (NT_SUCCESS(read)) {
            for (uint32_t i = 0; i < KX7350_MAX_BOARDS && index == KX7350_MAX_BOARDS; ++i)
                if (!host->board_table[i]) index = i;
        }

        UNICODE_STRING device_name{};
        DEVICE_OBJECT* device_object = nullptr;
        NTSTATUS created = STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(read)) {
            KX7350_LOG(LOG_ERROR, "KX7350_read_write_config_space() failed for read. Code 0x%0X\r\n", read);
        } else if (vendor_id != KX7350_PCI_VENDOR_ID || device_id != KX7350_PCI_DEVICE_ID) {
            KX7350_LOG(LOG_ERROR,
                       "Attempting to attach driver to non-KX7350 device. Vendor ID = 0x%04x, Device ID = 0x%04x. "
                       "Failing attach.\n",
                       vendor_id, device_id);
        } else if (index == KX7350_MAX_BOARDS) {
            KX7350_LOG(LOG_ERROR, "Too many boards\n");
        } else {
            kx7350_build_device_name(u"\\Device\\kx735", &device_name, index);
            if (!device_name.Buffer) {
                KX7350_LOG(LOG_ERROR, "kx7350_build_device_name() failed\n");
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                created = IoCreateDevice(driver_object, sizeof(per_device), &device_name, FILE_DEVICE_UNKNOWN, 0,
                                         FALSE, &device_object);
                if (!NT_SUCCESS(created) || !device_object) {
                    KX7350_LOG(LOG_ERROR, "IoCreateDevice() failed, ntstatus = %d\n", created);
                    kx7350_free_name(&device_name);
                    device_object = nullptr;
                }
            }
        }

        if (device_object) {
            auto* record = static_cast<per_device*>(device_object->DeviceExtension);
            KX7350_LOG(LOG_INFO, "per_device = 0x%X\n", kx7350_low32(record));
            kx7350_board_record_init(record, device_object, physical_device_object, index);
            pdev = record;

            bool locks = false;
            bool link = false;
            pdev->lower_device_object = IoAttachDeviceToDeviceStack(device_object, physical_device_object);
            if (!pdev->lower_device_object) {
                KX7350_LOG(LOG_ERROR, "IoAttachDeviceToDeviceStack() failed. Fatal.\r\n");
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                kx7350_per_device_lock_init(pdev);
                kx7350_per_open_lock_init(pdev);
                locks = true;
                kx7350_build_device_name(u"\\DosDevices\\kx735", &pdev->dos_device_name, index);
                if (!pdev->dos_device_name.Buffer) {
                    KX7350_LOG(LOG_ERROR, "kx7350_build_device_name() failed\n");
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    link = NT_SUCCESS(IoCreateSymbolicLink(&pdev->dos_device_name, &device_name));
                    status = IoRegisterDeviceInterface(physical_device_object, &KX7350_MEDIA_CLASS, nullptr,
                                                       &pdev->interface_name);
                    if (!NT_SUCCESS(status)) {
                        KX7350_LOG(LOG_ERROR, "IoRegisterDeviceInterface() failed\r\n");
                        pdev->interface_name.Buffer = nullptr;
                        status = STATUS_UNSUCCESSFUL;
                    }
                }
            }
            kx7350_free_name(&device_name);

            if (NT_SUCCESS(status)) {
                kx7350_board_slot_set(host, index, pdev);
                device_object->Flags &= ~DO_DEVICE_INITIALIZING;
                pdev->link_created = 1;
                pdev->attached = 1;
                __atomic_add_fetch(&host->board_count, 1, __ATOMIC_ACQ_REL);
            } else {
                kx7350_attach_undo(pdev, device_object, locks, link);
                pdev = nullptr;  // gone with its device object
            }
        }
    }

    KX7350_LOG(LOG_INFO, "status = %d\n", status);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

int kx7350_detach(per_device* pdev) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    if (!pdev) {
        KX7350_LOG(LOG_ERROR, "per_device is NULL");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    if (!pdev->attached) {
        KX7350_LOG(LOG_ERROR, "Device not attached\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    if (pdev->started) {
        KX7350_LOG(LOG_ERROR, "Attempt to detach a device that is started\r\n");
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_FAILED;
    }
    kx7350_per_open_lock_cleanup(pdev);
    kx7350_per_device_lock_cleanup(pdev);
    if (pdev->link_created == 1) {
        IoDeleteSymbolicLink(&pdev->dos_device_name);
        pdev->link_created = 0;
    }
    kx7350_free_name(&pdev->dos_device_name);
    pdev->attached = 0;
    per_host* host = kx7350_host();
    // The driver's last close walks the boards in the table under this mutex: once the board has
    // left the table here, no walk reads it any more when its device object is deleted.
    MUTEX_ENTER(nullptr, host->per_host_mutex);
    kx7350_board_slot_set(host, pdev->per_device_index, nullptr);
    // A peer that stays names this slot no more: a board attached into it later is not its peer,
    // and the peer's resets and stop must not reach that board's queues and flags.
    for (per_device*& slot : host->board_table) {
        per_device* const board = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
        if (board && __atomic_load_n(&board->peer_index, __ATOMIC_RELAXED) == static_cast<int32_t>(pdev->per_device_index))
            __atomic_store_n(&board->peer_index, -1, __ATOMIC_RELAXED);
    }
    MUTEX_EXIT(nullptr, host->per_host_mutex);
    __atomic_sub_fetch(&host->board_count, 1, __ATOMIC_ACQ_REL);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
