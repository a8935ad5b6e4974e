// The I/O manager and Plug and Play services of the stand-in kernel: device objects and their
// stacks, names, symbolic links and device interfaces, requests (IRPs) with their stack
// locations, completion and cancellation, device properties, and bug-check callbacks.
//
// Written for this project from what the driver expects of its kernel; only the names the
// driver uses are declared. Faults that the real kernel stops the machine for (a request
// completed twice, a request sent past its last stack location, a device deleted while still
// attached) stop the stand-in too, through KeBugCheckEx.
#pragma once

#include "executive.h"
#include "io_types.h"

// The driver image's entry point. The driver supplies it; loading the driver calls it once with
// the driver object and the service's registry path.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path);

// ---- Device objects ----
// Creates a device object with a zero-filled extension of `extension_size` bytes, named when
// `name` is given (STATUS_OBJECT_NAME_COLLISION when the name is taken). The new object is
// marked DO_DEVICE_INITIALIZING; clients cannot open it until that flag is cleared.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extension_size, UNICODE_STRING* name,
                        uint32_t device_type, uint32_t characteristics, BOOLEAN exclusive,
                        DEVICE_OBJECT** device);
// Removes the name and lets the object go once nothing refers to it any more (open files,
// references). Deleting a device that is still attached to a lower one is a bug.
void IoDeleteDevice(DEVICE_OBJECT* device);

// Attaches `source` on top of the stack that holds `target`; answers the device it was
// attached to (the former top), or nullptr when that stack is being torn down.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
// Detaches whatever device is attached directly above `target`.
void IoDetachDevice(DEVICE_OBJECT* target);
// The topmost device of the stack that holds `device`, with a reference the caller releases
// with ObDereferenceObject (memory.h).
DEVICE_OBJECT* IoGetAttachedDeviceReference(DEVICE_OBJECT* device);

// ---- Names ----
// Links are object-manager names; "\DosDevices\X" and "\??\X" name the same link.
NTSTATUS IoCreateSymbolicLink(UNICODE_STRING* link_name, UNICODE_STRING* device_name);
NTSTATUS IoDeleteSymbolicLink(UNICODE_STRING* link_name);

// Registers a device interface of `interface_class` for a physical device object (a device the
// bus created). Answers the interface's symbolic name in a buffer that the caller frees with
// RtlFreeUnicodeString. The interface stays disabled until someone enables it.
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physical_device, const GUID* interface_class,
                                   UNICODE_STRING* reference_string,
                                   UNICODE_STRING* symbolic_link_name);

// Reads a property of a physical device object (4-byte values): STATUS_BUFFER_TOO_SMALL with
// the needed length when `length` is too small, STATUS_INVALID_DEVICE_REQUEST for a device the
// bus did not create.
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* physical_device, DEVICE_REGISTRY_PROPERTY property,
                             uint32_t length, void* buffer, uint32_t* result_length);

// ---- Requests ----
// Sends a request to a device's driver: the next stack location becomes the current one.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
// Completes a request: runs the completion routines from the current stack location upward
// (stopping where one answers STATUS_MORE_PROCESSING_REQUIRED) and hands the request back to
// whoever sent it. A request may be completed once; a second completion, a completion with
// STATUS_PENDING, or a completion with a cancel routine still set stops the machine.
void IoCompleteRequest(IRP* irp, int8_t priority_boost);

// A request with its first stack location filled with `major_function`, for `device`'s stack;
// its completion copies the status into `io_status`, sets `event` and frees the request.
// nullptr when no request can be allocated.
IRP* IoBuildSynchronousFsdRequest(uint32_t major_function, DEVICE_OBJECT* device, void* buffer,
                                  uint32_t length, LARGE_INTEGER* starting_offset, KEVENT* event,
                                  IO_STATUS_BLOCK* io_status);

inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
// The next driver gets this driver's stack location as its own.
inline void IoSkipCurrentIrpStackLocation(IRP* irp) {
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
}
// Copies the current location to the next one, without this driver's completion routine.
inline void IoCopyCurrentIrpStackLocationToNext(IRP* irp) {
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context,
                                   BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (on_success) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (on_error) next->Control |= SL_INVOKE_ON_ERROR;
    if (on_cancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
inline void IoMarkIrpPending(IRP* irp) {
    IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED;
}

// ---- Cancellation ----
// The system cancel lock: raises to DISPATCH_LEVEL; IoReleaseCancelSpinLock takes the level
// to return to.
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Installs a cancel routine (nullptr clears it) and answers the one it replaced, atomically.
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);
// Marks the request cancelled and, when it has a cancel routine, calls it with the cancel lock
// held (the routine releases it). Answers whether a cancel routine was called.
BOOLEAN IoCancelIrp(IRP* irp);

// ---- Bug-check callbacks ----
inline void KeInitializeCallbackRecord(KBUGCHECK_CALLBACK_RECORD* record) {
    record->CallbackRoutine = nullptr;
    record->State = KBUGCHECK_BUFFER_EMPTY;
}
// Registers `routine`, called at a crash with `buffer` and `length`. FALSE when the record is
// already registered or was never initialised.
BOOLEAN KeRegisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record,
                                   PKBUGCHECK_CALLBACK_ROUTINE routine, void* buffer,
                                   uint32_t length, const char* component);
// FALSE when the record is not registered.
BOOLEAN KeDeregisterBugCheckCallback(KBUGCHECK_CALLBACK_RECORD* record);

// ---- Counted strings ----
// Writes the text of `value` in base 10 (or 2, 8, 16) over the string's contents, followed by a
// NUL when there is room; STATUS_BUFFER_OVERFLOW when the text does not fit.
NTSTATUS RtlIntegerToUnicodeString(uint32_t value, uint32_t base, UNICODE_STRING* string);
// STATUS_BUFFER_TOO_SMALL when the result would not fit; a NUL follows when there is room.
NTSTATUS RtlAppendUnicodeStringToString(UNICODE_STRING* destination, const UNICODE_STRING* source);
NTSTATUS RtlAppendUnicodeToString(UNICODE_STRING* destination, const WCHAR* source);
// Frees a string buffer that a kernel service allocated (IoRegisterDeviceInterface).
void RtlFreeUnicodeString(UNICODE_STRING* string);
