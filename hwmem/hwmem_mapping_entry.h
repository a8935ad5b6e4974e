// The board's 256 mapping entries, shared by host-buffer mappings and portal mappings of board
// memory: an entry is taken lowest first and released by clearing its in_use only (its other
// fields keep their values). The caller holds the board's per_device_mutex, but for the port
// check below.
#pragma once

#include <cstdint>

#include "core/trace.h"

struct per_device;
struct mapping_data_structure;
struct port_record;

// The lowest free entry, now taken; nullptr when all 256 are in use.
mapping_data_structure* kx7350_mapping_entry_take(per_device* pdev);
void kx7350_mapping_entry_release(mapping_data_structure* entry);

// The checks every request that names a mapping makes of its map ID, in this order: 7 when the ID
// is all ones or the entry at its low byte holds another ID, 7 when that entry is free, 8 when
// bits 27-24 are not the caller's per-open index or bits 31-28 not this board's number, 20 when
// the entry is not of `kind`. Answers the entry, or nullptr with the status in *status and the
// error line written under the caller's routine name and module. Changes nothing.
mapping_data_structure* kx7350_map_id_check(const kx7350_log_site& site, per_device* pdev, uint32_t per_open_index,
                                            uint32_t map_id, uint8_t kind, int* status);
// The port of a portal mapping's entry: 7 when the entry names no port (0xFF, or a number beyond
// the board's ports) or a port that is not in use. Answers the port, or nullptr with the status
// in *status and the error line written as above. Changes nothing. The caller holds
// per_device_mutex, or holds the entry and its port itself: the buffer map makes its view with
// the board let go (hwmem_map.h).
port_record* kx7350_map_port_check(const kx7350_log_site& site, per_device* pdev, const mapping_data_structure* entry,
                                   int* status);

#define KX7350_MAP_ID_CHECK(pdev, per_open_index, map_id, kind, status) \
    kx7350_map_id_check(KX7350_LOG_SITE, (pdev), (per_open_index), (map_id), (kind), (status))
#define KX7350_MAP_PORT_CHECK(pdev, entry, status) kx7350_map_port_check(KX7350_LOG_SITE, (pdev), (entry), (status))
