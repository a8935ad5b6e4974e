// The one validation of a host buffer ID that every user of an ID performs.
#pragma once

#include <cstdint>

#include "core/trace.h"

struct hostmem_buffer_record;

// 0 and the record in *record when `id` names a buffer in use; otherwise 7 with an error line
// written under the caller's routine name and module: the ID is -1, the record of its slot holds
// another ID ("... invalid"), or that record is not in use. Tests neither the board nor the
// owner. The caller holds per_host_mutex.
int kx7350_hostmem_id_check(const kx7350_log_site& site, uint32_t id, hostmem_buffer_record** record);

#define KX7350_HOSTMEM_ID_CHECK(id, record) kx7350_hostmem_id_check(KX7350_LOG_SITE, (id), (record))
