// The driver's face to the kernel: driver entry and unload, the add-device routine and detach,
// device naming, configuration access through the bus driver, and the dispatch routines the
// driver object carries.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

struct per_device;

// ---- Entry and unload ----
void kx7350_unload(DRIVER_OBJECT* driver_object);
// Called at a system crash with the driver-wide pair of crash-capture pointers.
void kx7350_bugcheck_callback(void* buffer, uint32_t length);

// ---- Attach and detach ----
// The add-device routine: checks the function's identity, takes the lowest free board number,
// creates, names and stacks the board's device object, links it for clients and registers its
// device interface. A failed attach leaves nothing behind.
NTSTATUS kx7350_attach(DRIVER_OBJECT* driver_object, DEVICE_OBJECT* physical_device_object);
// Undoes attach's bookkeeping of a stopped board (the remove path then detaches and deletes
// the device object). 0, or 5 when there is no record, it is not attached or it is started.
int kx7350_detach(per_device* pdev);
// `prefix` followed by `number` in decimal, in a buffer of non-paged pool that the caller frees.
// The buffer is nullptr when pool is exhausted.
void kx7350_build_device_name(const WCHAR* prefix, UNICODE_STRING* name, uint32_t number);

// ---- Bus configuration access ----
// Reads (write_flag 1: writes) `length` bytes of the board's PCI configuration space from
// `offset` through the bus driver, with a synchronous request sent to the top of the device's
// stack. Answers the bus driver's status, STATUS_UNSUCCESSFUL at DISPATCH_LEVEL or above, or
// STATUS_INSUFFICIENT_RESOURCES when no request could be built.
NTSTATUS kx7350_read_write_config_space(DEVICE_OBJECT* device_object, uint32_t write_flag, void* buffer,
                                        uint32_t offset, uint32_t length);
// Completion routine of the Plug and Play requests the driver forwards and waits for; the
// context is the waiting thread's event.
NTSTATUS kx7350_pnp_complete(DEVICE_OBJECT* device_object, IRP* irp, void* context);
// The board's PCI bus, device and function numbers from the device properties; a property that
// cannot be read gives 0xFFFF.
NTSTATUS kx7350_get_bus_location(DEVICE_OBJECT* physical_device_object, uint16_t* bus, uint16_t* device,
                                 uint16_t* function);

// ---- Dispatch routines ----
NTSTATUS kx7350_ioctl(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_dispatch_pass_through(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_cleanup(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_shutdown(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_power(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_pnp(DEVICE_OBJECT* device_object, IRP* irp);

// ---- Board start and stop ----
NTSTATUS kx7350_start(DEVICE_OBJECT* device_object, IRP* irp);
int kx7350_hw_stop(per_device* pdev);
