// Operations on a board's region list, its identifier slots and its byte counters, shared by
// placement, release, purge and the lock rule. All run under the board's per_device_mutex.
//
// The region list is circular in address order; hwmem.buffer_list always designates the lowest
// region, so the highest ("last") region is its link.prev and the walk upward ends where it
// comes back to buffer_list.
#pragma once

#include <cstdint>

#include "core/trace.h"
#include "hwmem/hwmem_record.h"

struct per_device;

// The highest region (link.prev of the lowest).
buffer_record* kx7350_hwmem_last_region(per_device* pdev);

// Links `record` directly below `region`; buffer_list moves to it when it lies below the head.
void kx7350_hwmem_region_insert_before(per_device* pdev, buffer_record* region, buffer_record* record);
// Links `record` directly above `region`.
void kx7350_hwmem_region_insert_after(per_device* pdev, buffer_record* region, buffer_record* record);
// `record` takes `region`'s place in the list (and the head when region was it); region is left
// linked to itself.
void kx7350_hwmem_region_replace(per_device* pdev, buffer_record* region, buffer_record* record);
// Unlinks a region that is not the head and gives its record back to the spare pool.
void kx7350_hwmem_region_retire(per_device* pdev, buffer_record* region);

// Writes a fresh free region over `record`: nothing locked, not mapped, movable, not damaged.
void kx7350_hwmem_region_make_free(buffer_record* record, uint32_t address, uint32_t size);

// The spare of the pool, after one more pool block when it is empty; nullptr (with the error line
// "Out of HWMEM buffer records") when even that gives none.
buffer_record* kx7350_hwmem_spare_take(per_device* pdev, uint32_t per_open_index);

// The buffer becomes a free region's record (in_use 0 and no damage, the rest of its state kept)
// and its identifier slot is released, so that the identifier stops being valid.
void kx7350_hwmem_buffer_id_release(per_device* pdev, buffer_record* record);

// Byte counters: a buffer's bytes count as used while it is locked, as free otherwise. The
// configuration request reads them without the board mutex, so each is stored whole.
void kx7350_hwmem_bytes_to_used(per_device* pdev, uint32_t size);
void kx7350_hwmem_bytes_to_free(per_device* pdev, uint32_t size);

// The lock rule. Taking a lock for open `o` (0 to 15, or 99 for the driver): the driver's locks
// count in lock_count alone; an open counts once in lock_count however often it locks, and at
// most 255 times in its own lock_per_open entry (2 and "lock overflow !" beyond, nothing changed,
// the line written under the caller's name). A buffer that leaves the unlocked state has its bytes
// moved to used. Answers 0 or 2.
int kx7350_hwmem_lock_take(const kx7350_log_site& site, per_device* pdev, uint32_t per_open_index,
                           buffer_record* record);
#define KX7350_HWMEM_LOCK_TAKE(pdev, open, record) kx7350_hwmem_lock_take(KX7350_LOG_SITE, (pdev), (open), (record))
// Gives back one lock of the open (`all` false) or every lock it holds (`all` true); the driver
// gives back one either way. True when lock_count went down; the bytes move back to free when
// it reaches 0 (the caller writes its own line for that).
bool kx7350_hwmem_lock_drop(per_device* pdev, uint32_t per_open_index, buffer_record* record, bool all);
