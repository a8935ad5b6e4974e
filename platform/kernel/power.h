// The power manager's services of the stand-in kernel.
//
// Power requests (IRP_MJ_POWER) travel a device stack like other requests. Every driver that a
// power request reaches starts the device's next power request exactly once
// (PoStartNextPowerIrp), whether it completes the request or passes it on, and passes it on
// with PoCallDriver. The stand-in checks this for every power request it sends and reports a
// driver that starts the next request more or less than once.
#pragma once

#include "io_types.h"
#include "types.h"

constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_POWER_STATE_INVALID = static_cast<NTSTATUS>(0xC00002D3u);

// The calling driver is done with the current power request of the device in the request's
// current stack location: the next one may come. Any IRQL up to DISPATCH_LEVEL.
void PoStartNextPowerIrp(IRP* irp);
// Passes a power request to the next driver, as IoCallDriver does for other requests.
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
// Tells the power manager the device's (or the system's) new power state; answers the state
// recorded before.
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);
