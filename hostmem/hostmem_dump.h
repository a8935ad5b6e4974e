// The host-buffer record dumper: one field per line, the head of its bus-address list and its
// rights, under the level and module shift its caller passes (see hwmem/hwmem_dump.h).
#pragma once

#include <cstdint>

struct per_device;
struct hostmem_buffer_record;

// A record of nullptr prints "hostmem_buffer_record" and "NULL" only. Of the bus-address list the
// first 10 entries' addresses are shown, upper and lower halves.
void kx7350_dump_hostmem_buffer_record(per_device* pdev, uint32_t per_open_index, const hostmem_buffer_record* record,
                                       uint32_t level, uint32_t shift);
