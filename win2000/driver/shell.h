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

// ---- Crash-screen capture ----
// The saved-screen block at the start of board memory: a 14-byte mark and the VGA plane. A
// board takes part only with at least the block's length mapped into kernel space.
constexpr uint32_t KX7350_VGA_PLANE_BYTES = 38400;
constexpr uint32_t KX7350_BSOD_BLOCK_BYTES = 38414;
// At board start, with the board's mutex held: writes out a screen saved in the board's block
// (`block`, its kernel mapping of board memory) as "<log file>_bsod.bmp", then makes the block
// the crash destination unless another board already holds it.
void kx7350_panic_dump_and_setup(per_device* pdev, void* block);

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
// Every major function without a routine of its own: counted and passed down, or held while a
// stop or removal is pending.
NTSTATUS kx7350_dispatch_pass_through(DEVICE_OBJECT* device_object, IRP* irp);
// Always passed down; held requests stay held.
NTSTATUS kx7350_cleanup(DEVICE_OBJECT* device_object, IRP* irp);
// Cancels the held requests of its own file object, and itself (STATUS_CANCELLED).
NTSTATUS kx7350_shutdown(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_power(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_pnp(DEVICE_OBJECT* device_object, IRP* irp);

// ---- Requests in progress and the hold queue ----
// Completes a request that carries no data with `status`, and answers it.
NTSTATUS kx7350_complete_with(IRP* irp, NTSTATUS status);
// The count of requests in progress (1 for the attached device itself). Going to 2 clears
// stop_event, back to 1 sets it; reaching 0 sets remove_event. Both answer the new count.
int32_t kx7350_io_increment(per_device* pdev);
int32_t kx7350_io_decrement(per_device* pdev);
// Holds a request: STATUS_PENDING, or STATUS_CANCELLED when it was already cancelled (it has
// then been completed). The caller returns that status and no longer touches the request.
NTSTATUS kx7350_queue_request(per_device* pdev, IRP* irp);
// Releases every held request in the order held: to the lower driver while the board is
// attached, else failed with STATUS_DELETE_PENDING.
void kx7350_process_queued_requests(per_device* pdev);
// Cancel routine of held requests; called with the system cancel lock held.
void kx7350_cancel_queued(DEVICE_OBJECT* device_object, IRP* irp);

// ---- Power ----
// Set-power requests: record and pass down with kx7350_power_completion, or complete here.
NTSTATUS kx7350_set_power_state(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_power_completion(DEVICE_OBJECT* device_object, IRP* irp, void* context);

// ---- PCI bridge and peer ----
// Finds the bridge whose secondary (and subordinate) bus is the board's, searching the buses
// below it downward: 0 with bridge_bus and bridge_slot set, or 5 when there is none.
int kx7350_find_zephor_bridge(per_device* pdev, uint16_t bus);
// Pairs the board with the first other attached board on its bus (both records are written):
// the partner's board number, or -1.
int32_t kx7350_find_peer_kx7350(per_device* pdev);

// ---- Board start and stop ----
// STATUS_SUCCESS, STATUS_DELETE_PENDING for a board not attached, STATUS_UNSUCCESSFUL for any
// other failure, after which everything the start set up has been released again.
NTSTATUS kx7350_start(DEVICE_OBJECT* device_object, IRP* irp);
// 0 once stopped (or when it was not started), 5 for no record or a board not attached.
int kx7350_hw_stop(per_device* pdev);
