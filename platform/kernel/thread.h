// System threads of the stand-in kernel: creation, self-termination, priorities, and waiting for
// a thread to end through its handle.
//
// The scheduler of the host decides who runs; a thread's priority is kept and reported, and
// ordering between threads must come from the driver's own synchronisation.
#pragma once

#include "executive.h"
#include "types.h"

using KPRIORITY = int32_t;
using PKSTART_ROUTINE = void (*)(void* start_context);

constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;

constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001F03FF;

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};

// A thread. Waiting on it (KeWaitForSingleObject on the pointer) ends once the thread has ended.
struct KTHREAD {
    KEVENT Terminated;   // notification event, set when the thread has ended
    KPRIORITY Priority;  // 8 for threads that never set one
    uint32_t System;     // 1 for a system thread
};
using PKTHREAD = KTHREAD*;

// Starts `start_routine(start_context)` on a new system thread of the calling thread's machine,
// at PASSIVE_LEVEL, with no current process, and answers a handle to it (close it with ZwClose;
// the thread runs on). `process_handle` must be nullptr (threads of the system process only);
// STATUS_INVALID_PARAMETER for that, a missing handle pointer or a missing routine. The access
// and attribute arguments are accepted and not used; `client_id` receives an identifier when
// given. PASSIVE_LEVEL only.
NTSTATUS PsCreateSystemThread(HANDLE* thread_handle, ACCESS_MASK desired_access,
                              OBJECT_ATTRIBUTES* object_attributes, HANDLE process_handle,
                              CLIENT_ID* client_id, PKSTART_ROUTINE start_routine,
                              void* start_context);

// Ends the calling system thread; does not return. A system thread whose routine returns ends
// the same way. Ending at an IRQL above PASSIVE_LEVEL, or calling this from a thread that is not
// a system thread, stops the machine.
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exit_status);

// The calling thread (any thread of the machine).
PKTHREAD KeGetCurrentThread();
// Sets the thread's priority (0 to 31; anything else stops the machine) and answers the old one.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

// Waits until the thread behind `handle` has ended: STATUS_SUCCESS, or STATUS_TIMEOUT after a
// relative `timeout` (negative, 100 ns units; nullptr waits for ever). STATUS_INVALID_HANDLE for
// an unknown handle, STATUS_OBJECT_TYPE_MISMATCH for a handle of anything but a thread. The
// alertable argument is accepted and not used.
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, LARGE_INTEGER* timeout);
