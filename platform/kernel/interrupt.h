// Interrupt connection of the stand-in kernel.
//
// A device raises a level-sensitive line; the machine's interrupt controller runs the routines
// connected to the line's vector, in the thread that raised the line where it may be interrupted
// there or on a thread of its own, at the interrupt's IRQL and holding its spin lock, for as long
// as the line stays asserted. On a shared vector the routines are tried in the order they were
// connected until one claims the interrupt (answers TRUE).
#pragma once

#include "executive.h"
#include "io_types.h"
#include "types.h"

enum KINTERRUPT_MODE : int32_t { LevelSensitive = 0, Latched = 1 };

// An interrupt service routine: TRUE when it serviced its device, FALSE when the interrupt was
// not its device's.
using PKSERVICE_ROUTINE = BOOLEAN (*)(KINTERRUPT* interrupt, void* service_context);

// Connects `service_routine` to `vector` (as the translated resource list gives it). The routine
// runs at `synchronize_irql`, holding `spin_lock` (the interrupt's own lock when nullptr).
// STATUS_INVALID_PARAMETER for a missing routine or result pointer, a synchronise IRQL below the
// interrupt's IRQL or above HIGH_LEVEL, an empty processor mask, a Latched mode (only level-
// sensitive lines exist), or a vector already connected without sharing (or, unshared, already
// connected at all). PASSIVE_LEVEL only. The floating-point argument is accepted and not used.
NTSTATUS IoConnectInterrupt(KINTERRUPT** interrupt_object, PKSERVICE_ROUTINE service_routine,
                            void* service_context, KSPIN_LOCK* spin_lock, uint32_t vector,
                            KIRQL irql, KIRQL synchronize_irql, KINTERRUPT_MODE interrupt_mode,
                            BOOLEAN share_vector, uintptr_t processor_enable_mask,
                            BOOLEAN floating_save);

// Disconnects: when it returns the routine no longer runs and will not be called again. Not to
// be called from the interrupt's own routine. PASSIVE_LEVEL only. A routine that does not
// return within InterruptController::kDisconnectWait stops the machine with a message.
void IoDisconnectInterrupt(KINTERRUPT* interrupt_object);
