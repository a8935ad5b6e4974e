// Open and close of a board's device, and the per-open slots they claim and release.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

struct per_device;
struct per_open;

// Create and close dispatch routines. The open claims the first free of the board's 16 slots and
// stores its index in the file object's FsContext; device-control requests and the close of the
// same handle find it there. Both complete the request (STATUS_SUCCESS or STATUS_UNSUCCESSFUL,
// no data) and answer STATUS_UNSUCCESSFUL when the IRQL at their exit differs from that at entry.
NTSTATUS kx7350_open(DEVICE_OBJECT* device_object, IRP* irp);
NTSTATUS kx7350_close(DEVICE_OBJECT* device_object, IRP* irp);

// The open's set-up, with the handle's per_open_mutex, per_device_mutex and per_host_mutex held:
// 0, or 6 when the board is marked failed (nothing changed then).
int kx7350_common_per_open(per_device* pdev, per_open* po);
// The handle's cleanups of transfers, host buffers and board memory, in that order. Answers 0.
int kx7350_close_per_open_cleanup(per_device* pdev, uint32_t per_open_index);
// Hooks of the last close of a board and of the driver; no work of their own. Answer 0.
int kx7350_close_per_device_cleanup(per_device* pdev, uint32_t per_open_index);
int kx7350_close_per_host_cleanup(per_device* pdev, uint32_t per_open_index);

// Every slot free, with its own index and the board as its owner; no handle open. Runs first
// at every board start. Answers 0.
int kx7350_open_data_structure_init(per_device* pdev);

// Whether the open's slot is claimed, read whole: a close frees it after letting its mutexes go.
bool kx7350_slot_in_use(const per_open* po);
// Open handles of the board, read whole: callers that hold no lock get a value of some moment.
uint32_t kx7350_open_handles(const per_device* pdev);
// Slots claimed on the board: its open handles, plus opens under way that have claimed a slot and
// closes that have not yet freed theirs. The caller holds the board's per_device_mutex, under
// which opens claim: nothing claims a slot while it holds it.
uint32_t kx7350_open_slots_claimed(const per_device* pdev);
