// Board-memory bookkeeping at board start and stop: the record pool, the identifier slots, the
// region list, and the mapping entries and ports of the memory window.
#pragma once

#include <cstdint>

#include "hwmem/hwmem_record.h"

struct per_device;

// All 256 identifier slots released, a first pool block, and one free region covering the whole
// board memory. Answers 0, or KX7350_DR_ERR_NO_RECORD_POOL when no pool block can be had.
int kx7350_hwmem_data_structure_init(per_device* pdev);
// Gives every pool block back; every buffer of the board ceases to exist with them.
void kx7350_hwmem_data_structure_cleanup(per_device* pdev);

// Adds one pool block of spares, or nothing when memory is short (the caller looks at
// hwmem.free_list again).
void kx7350_hwmem_buffer_record_allocation(per_device* pdev);
// The head spare linked to itself, or nullptr when the pool is empty.
buffer_record* kx7350_hwmem_buffer_record_get(per_device* pdev);
// Gives a record back to the pool.
void kx7350_hwmem_buffer_record_put(per_device* pdev, buffer_record* record);
#define KX7350_HWMEM_BUFFER_RECORD_GET(pdev) kx7350_hwmem_buffer_record_get(pdev)
#define KX7350_HWMEM_BUFFER_RECORD_PUT(pdev, record) \
    kx7350_hwmem_buffer_record_put((pdev), (record))

// Mapping entries free, ports free, and port 3 reserved for board-to-board copies on the top
// region(s) of the memory window when the window allows it. Answers 0 always.
int kx7350_map_data_structure_init(per_device* pdev);
