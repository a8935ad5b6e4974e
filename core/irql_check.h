// The check that the open, the close and the device-control entry make before they return.
#pragma once

#include "core/trace.h"

// Turns `status` into STATUS_UNSUCCESSFUL, with its error line, when the calling routine is
// about to leave at another interrupt level than the one it entered at. At a raised level the
// log file cannot be written: the line goes to the debugger. A macro, so that the line names the
// calling routine and its board and open.
#define KX7350_IRQL_CHECK(entry_irql, status)                                                               \
    do {                                                                                                    \
        const KIRQL kx7350_exit_irql = KeGetCurrentIrql();                                                  \
        if (kx7350_exit_irql != (entry_irql)) {                                                             \
            if (kx7350_exit_irql > APC_LEVEL)                                                               \
                KX7350_ISR_LOG(LOG_ERROR,                                                                   \
                               "Irql on exit doesn't match that on entry. Entered at 0x%0X, exited at 0x%0X\n", \
                               (entry_irql), kx7350_exit_irql);                                             \
            else                                                                                            \
                KX7350_LOG(LOG_ERROR, "Irql on exit doesn't match that on entry. Entered at 0x%0X, exited at 0x%0X\n", \
                           (entry_irql), kx7350_exit_irql);                                                 \
            (status) = STATUS_UNSUCCESSFUL;                                                                 \
        }                                                                                                   \
    } while (0)
