// The frame that every board-memory request runs in: the record copied in, the board's
// per_device_mutex taken, a failed board answered with 6, the request's routine, the mutex let go,
// the whole record copied back. The handler never returns the request's outcome, only the copy's
// result (0 or 13); the client reads the outcome from the record's status word.
//
// The frame writes its lines (ENTER, EXIT, the copy-in error) under the handler's name and trace
// module: call it through the macros.
#pragma once

#include <cstdint>

#include "core/trace.h"

struct per_device;

// Copies the record in, takes per_device_mutex and answers 0: the handler runs its routine. A
// record that cannot be read gives the line "copyin of <record_name> failed, arg = <user>h" and
// 13: nothing else happens, the mutex is not taken and the handler returns 13 at once. On a
// failed board, 6 is stored in the record's status word and answered: the handler runs nothing.
int kx7350_hwmem_request_begin(const kx7350_log_site& site, per_device* pdev, uintptr_t user, void* record,
                               uint32_t size, const char* record_name);
// Lets per_device_mutex go and copies the whole record back; answers the copy's result.
int kx7350_hwmem_request_end(const kx7350_log_site& site, per_device* pdev, uintptr_t user, const void* record,
                             uint32_t size);

#define KX7350_HWMEM_REQUEST_BEGIN(pdev, user, record, name) \
    kx7350_hwmem_request_begin(KX7350_LOG_SITE, (pdev), (user), (record), sizeof *(record), (name))
#define KX7350_HWMEM_REQUEST_END(pdev, user, record) \
    kx7350_hwmem_request_end(KX7350_LOG_SITE, (pdev), (user), (record), sizeof *(record))
