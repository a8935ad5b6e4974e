// Kernel objects that the driver's records embed or point to: the I/O manager's driver, device
// and file objects, requests with their stack locations, resource lists, and the DPC and
// bug-check callback records.
//
// Written for this project from what the driver expects of its kernel; only the names the driver
// uses are declared, with the stand-in's own layouts.
#pragma once

#include <cstdint>

#include "types.h"

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct FILE_OBJECT;
struct IRP;
struct KEVENT;
struct KINTERRUPT;

// Deferred procedure call object; embedded (32 per board) in the driver's records. Set up by
// KeInitializeDpc and queued by KeInsertQueueDpc (dpc.h); the fields belong to the kernel.
struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* deferred_context, void* system_argument1,
                                    void* system_argument2);
struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    void* DeferredContext;
    void* SystemArgument1;
    void* SystemArgument2;
    uint32_t Inserted;  // queued and not yet started
    const void* KeptBy;  // the thread that keeps it to run itself (queued while serving in place), or null
};

// ---- Bug-check (crash) callbacks ----
using PKBUGCHECK_CALLBACK_ROUTINE = void (*)(void* buffer, uint32_t length);

// Registration record of a bug-check callback; embedded in the driver-wide record. Empty after
// KeInitializeCallbackRecord, inserted while registered.
struct KBUGCHECK_CALLBACK_RECORD {
    LIST_ENTRY Entry;
    PKBUGCHECK_CALLBACK_ROUTINE CallbackRoutine;
    void* Buffer;
    uint32_t Length;
    const char* Component;
    uintptr_t Checksum;
    uint32_t State;  // KBUGCHECK_BUFFER_EMPTY or KBUGCHECK_BUFFER_INSERTED
};

constexpr uint32_t KBUGCHECK_BUFFER_EMPTY = 1;
constexpr uint32_t KBUGCHECK_BUFFER_INSERTED = 2;

// ---- Routine types ----
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using PDRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);
// `device` is the device object of the stack location that installed the routine's caller
// (nullptr for the topmost caller).
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* context);

// Returned by a completion routine that takes the request back; completion stops there.
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016u);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;

// ---- Major functions ----
constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr uint8_t IRP_MJ_SET_INFORMATION = 0x06;
constexpr uint8_t IRP_MJ_QUERY_EA = 0x07;
constexpr uint8_t IRP_MJ_SET_EA = 0x08;
constexpr uint8_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint8_t IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A;
constexpr uint8_t IRP_MJ_SET_VOLUME_INFORMATION = 0x0B;
constexpr uint8_t IRP_MJ_DIRECTORY_CONTROL = 0x0C;
constexpr uint8_t IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_SHUTDOWN = 0x10;
constexpr uint8_t IRP_MJ_LOCK_CONTROL = 0x11;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_CREATE_MAILSLOT = 0x13;
constexpr uint8_t IRP_MJ_QUERY_SECURITY = 0x14;
constexpr uint8_t IRP_MJ_SET_SECURITY = 0x15;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_DEVICE_CHANGE = 0x18;
constexpr uint8_t IRP_MJ_QUERY_QUOTA = 0x19;
constexpr uint8_t IRP_MJ_SET_QUOTA = 0x1A;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// ---- Plug and Play minor functions ----
constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr uint8_t IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr uint8_t IRP_MN_QUERY_INTERFACE = 0x08;
constexpr uint8_t IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr uint8_t IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr uint8_t IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr uint8_t IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr uint8_t IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr uint8_t IRP_MN_READ_CONFIG = 0x0F;
constexpr uint8_t IRP_MN_WRITE_CONFIG = 0x10;
constexpr uint8_t IRP_MN_EJECT = 0x11;
constexpr uint8_t IRP_MN_SET_LOCK = 0x12;
constexpr uint8_t IRP_MN_QUERY_ID = 0x13;
constexpr uint8_t IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr uint8_t IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr uint8_t IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;

// Configuration space named by IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG.
constexpr uint32_t PCI_WHICHSPACE_CONFIG = 0;

// ---- Device objects ----
constexpr uint32_t FILE_DEVICE_BUS_EXTENDER = 0x2A;
constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;

constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
constexpr uint32_t DO_DIRECT_IO = 0x00000010;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
constexpr uint32_t DO_BUS_ENUMERATED_DEVICE = 0x00001000;
constexpr uint32_t DO_POWER_PAGABLE = 0x00002000;

struct DEVICE_OBJECT {
    int16_t Type;
    uint16_t Size;
    DRIVER_OBJECT* DriverObject;
    DEVICE_OBJECT* NextDevice;      // next device object of the same driver
    DEVICE_OBJECT* AttachedDevice;  // the device attached directly above this one
    uint32_t Flags;
    uint32_t Characteristics;
    void* DeviceExtension;          // zero-filled at creation
    uint32_t DeviceType;
    int8_t StackSize;               // stack locations a request for this device needs
    void* Platform;                 // the I/O manager's own bookkeeping
};

struct DRIVER_EXTENSION {
    DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    UNICODE_STRING ServiceKeyName;
};

struct DRIVER_OBJECT {
    int16_t Type;
    uint16_t Size;
    DEVICE_OBJECT* DeviceObject;  // first device object of the driver
    uint32_t Flags;
    DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// An open of a device by a client.
struct FILE_OBJECT {
    int16_t Type;
    uint16_t Size;
    DEVICE_OBJECT* DeviceObject;
    void* FsContext;   // the driver's own, per open
    void* FsContext2;
    UNICODE_STRING FileName;
};

// ---- Resource lists (start requests) ----
constexpr uint8_t CmResourceTypeNull = 0;
constexpr uint8_t CmResourceTypePort = 1;
constexpr uint8_t CmResourceTypeInterrupt = 2;
constexpr uint8_t CmResourceTypeMemory = 3;
constexpr uint8_t CmResourceTypeDma = 4;
constexpr uint8_t CmResourceTypeDeviceSpecific = 5;
constexpr uint8_t CmResourceTypeBusNumber = 6;

constexpr uint8_t CmResourceShareDeviceExclusive = 1;
constexpr uint8_t CmResourceShareShared = 3;

constexpr uint16_t CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0x0000;
constexpr uint16_t CM_RESOURCE_INTERRUPT_LATCHED = 0x0001;
constexpr uint16_t CM_RESOURCE_MEMORY_READ_WRITE = 0x0000;

enum INTERFACE_TYPE : int32_t { Internal = 0, Isa = 1, PCIBus = 5 };

struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    uint8_t Type;
    uint8_t ShareDisposition;
    uint16_t Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            uint32_t Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            uint32_t Length;
        } Port;
        struct {
            PHYSICAL_ADDRESS Start;
            uint32_t Length;
        } Memory;
        struct {
            uint32_t Level;
            uint32_t Vector;
            uintptr_t Affinity;
        } Interrupt;
    } u;
};

// The lists are variable-length: the arrays of one element are followed by the rest.
struct CM_PARTIAL_RESOURCE_LIST {
    uint16_t Version;
    uint16_t Revision;
    uint32_t Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    uint32_t BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};

struct CM_RESOURCE_LIST {
    uint32_t Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};

// ---- Device capabilities (IRP_MN_QUERY_CAPABILITIES) ----
enum DEVICE_POWER_STATE : int32_t {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
};

// ---- Power states (IRP_MJ_POWER) ----
enum SYSTEM_POWER_STATE : int32_t {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
};

enum POWER_STATE_TYPE : int32_t { SystemPowerState = 0, DevicePowerState = 1 };

union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

// Power minor functions.
constexpr uint8_t IRP_MN_WAIT_WAKE = 0x00;
constexpr uint8_t IRP_MN_POWER_SEQUENCE = 0x01;
constexpr uint8_t IRP_MN_SET_POWER = 0x02;
constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

struct DEVICE_CAPABILITIES {
    uint16_t Size;
    uint16_t Version;
    uint32_t Removable : 1;
    uint32_t SurpriseRemovalOK : 1;
    uint32_t Reserved : 30;
    uint32_t Address;   // PCI: device number in bits 31-16, function in bits 15-0
    uint32_t UINumber;
    DEVICE_POWER_STATE DeviceState[7];  // by system power state
    DEVICE_POWER_STATE DeviceWake;
};

// ---- Requests ----
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

struct IO_STACK_LOCATION {
    uint8_t MajorFunction;
    uint8_t MinorFunction;
    uint8_t Flags;
    uint8_t Control;
    union {
        // Method-neither device control: the client's record address, passed untouched. It is
        // an address in the client's 32-bit user address space.
        struct {
            uint32_t OutputBufferLength;
            uint32_t InputBufferLength;
            uint32_t IoControlCode;
            uint32_t Type3InputBuffer;
        } DeviceIoControl;
        struct {
            uint32_t WhichSpace;
            void* Buffer;
            uint32_t Offset;
            uint32_t Length;
        } ReadWriteConfig;
        struct {
            CM_RESOURCE_LIST* AllocatedResources;
            CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        // Query-power and set-power requests.
        struct {
            uint32_t SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            uint32_t ShutdownType;
        } Power;
        struct {
            void* Argument1;
            void* Argument2;
            void* Argument3;
            void* Argument4;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject;
    FILE_OBJECT* FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    void* Context;
};

// Stack locations are numbered from StackCount (the first driver's) down to 1 (the last);
// CurrentLocation is StackCount + 1 before the request is sent.
struct IRP {
    int16_t Type;
    uint16_t Size;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    int8_t StackCount;
    int8_t CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    PDRIVER_CANCEL CancelRoutine;
    IO_STATUS_BLOCK* UserIosb;  // synchronous requests: where completion copies the status
    KEVENT* UserEvent;          // synchronous requests: set at completion
    struct {
        struct {
            LIST_ENTRY ListEntry;  // free for the driver that owns the request (hold queues)
            IO_STACK_LOCATION* CurrentStackLocation;
            void* DriverContext[4];
        } Overlay;
    } Tail;
    void* Platform;  // the I/O manager's own bookkeeping
};

// ---- Device properties ----
enum DEVICE_REGISTRY_PROPERTY : int32_t {
    DevicePropertyBusNumber = 14,
    DevicePropertyAddress = 17,
};

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

constexpr int8_t IO_NO_INCREMENT = 0;
