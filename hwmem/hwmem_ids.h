// Buffer identifiers: making them, the padded description a client reads back, and the checks
// that every operation on a buffer named by identifier runs, in this order and as far as it needs
// them: identifier validation (7), attach check (23), permission check (8), map-access check (8),
// and for the operations that read or write the buffer's contents the damage check (4).
//
// The checks write their lines under the calling routine's name and trace module: call them
// through the macros, which pass the caller's trace site.
#pragma once

#include <cstdint>

#include "core/trace.h"
#include "hwmem/hwmem_record.h"

struct per_device;
struct buffer_descriptor;

// Rights a use of a buffer requires (KX7350_PERMISSION_ bits).
constexpr uint32_t KX7350_RIGHTS_READ = 5;    // READ | SHARE: source of an unload, copy or render
constexpr uint32_t KX7350_RIGHTS_WRITE = 6;   // WRITE | SHARE: destination of a load or render
constexpr uint32_t KX7350_RIGHTS_MAP = 7;     // READ | WRITE | SHARE: map into the caller
constexpr uint32_t KX7350_RIGHTS_RESIZE = 8;  // RESIZE: new extents or rights

// The next generation (1 to 0xFFFFE; reaching 0xFFFFF writes "buffer ID wrap !" and starts
// again at 1) with the board's number and the slot: board << 28 | generation << 8 | slot.
uint32_t kx7350_hwmem_buffer_id_create(per_device* pdev, uint32_t per_open_index, uint32_t slot);

// The buffer's padded array as a client reads it back: extents in elements, also for a
// one-dimensional buffer of wider elements that the board addresses in bytes. The first two
// arguments are not read.
void kx7350_hwmem_descriptor_from_record(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                                         buffer_descriptor* descriptor);

// The slot that `id` names while the identifier is valid; nullptr with 7 in *status otherwise.
buffer_info* kx7350_hwmem_id_validate(const kx7350_log_site& site, per_device* pdev, uint32_t id, int* status);
// 0 when the open holds a lock on the buffer (the driver always passes), else 23.
int kx7350_hwmem_attach_check(const kx7350_log_site& site, const buffer_info* slot, uint32_t open);
// 0 when the owner grants every bit of `rights` to others or the open owns the buffer, else 8.
int kx7350_hwmem_permission_check(const kx7350_log_site& site, const buffer_info* slot, uint32_t open,
                                  uint32_t rights);
// 0 when the current mapping's access allows `rights` or the open made it, else 8.
int kx7350_hwmem_map_access_check(const kx7350_log_site& site, const buffer_info* slot, uint32_t open,
                                  uint32_t rights);

// 0 while the buffer holds what was put in it, else 4 (KX7350_DR_ERR_HW_HANG): a compaction
// moved it and could not confirm that its bytes arrived. Loads, unloads, renders, maps,
// board-to-board copies and resizes make this check; attach, detach and free do not.
int kx7350_hwmem_damage_check(const kx7350_log_site& site, const buffer_info* slot);

#define KX7350_HWMEM_ID_VALIDATE(pdev, id, status) kx7350_hwmem_id_validate(KX7350_LOG_SITE, (pdev), (id), (status))
#define KX7350_HWMEM_ATTACH_CHECK(slot, open) kx7350_hwmem_attach_check(KX7350_LOG_SITE, (slot), (open))
#define KX7350_HWMEM_PERMISSION_CHECK(slot, open, rights) \
    kx7350_hwmem_permission_check(KX7350_LOG_SITE, (slot), (open), (rights))
#define KX7350_HWMEM_MAP_ACCESS_CHECK(slot, open, rights) \
    kx7350_hwmem_map_access_check(KX7350_LOG_SITE, (slot), (open), (rights))
#define KX7350_HWMEM_DAMAGE_CHECK(slot) kx7350_hwmem_damage_check(KX7350_LOG_SITE, (slot))
