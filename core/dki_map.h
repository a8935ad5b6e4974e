// Mappings into the calling process: the per-open handle of the physical-memory section, views
// of host buffers (cached), and views of a mapping portal's slice of the memory window
// (uncached). Every routine acts on the process in whose context it runs.
#pragma once

#include <cstdint>

struct per_device;
struct per_open;
struct mapping_data_structure;

// Opens the open's "\Device\PhysicalMemory" section and references it. 0, or 15 when it is
// already open or cannot be opened (a handle that failed to open stays none, so the next
// mapping tries again).
int kx7350_memory_handle_allocate(per_device* pdev, per_open* po);
// Drops the reference and closes the handle, whichever exist. Always 0.
int kx7350_memory_handle_free(per_device* pdev, per_open* po);

// Maps host buffer `host_buffer_id` into the calling process and stores the view's address in
// *uva. 0, 7 (bad identifier) or 15.
int kx7350_dki_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, uint32_t host_buffer_id, uint32_t* uva);
// Removes the calling process's view at `uva` of host buffer `host_buffer_id`. 0, 7 or 15; a
// view that the calling process does not hold is left alone (15).
int kx7350_dki_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uint32_t host_buffer_id, uint32_t uva);

// Maps the window of the entry's port into the calling process, uncached, into entry->uva.
// 0, 5 (the driver's own open), 7 (no port, or a port not in use) or 15.
int kx7350_dki_buffer_map(per_device* pdev, uint32_t per_open_index, mapping_data_structure* entry);
// Removes the view at entry->uva from the calling process. 0, or 5.
int kx7350_dki_buffer_unmap(per_device* pdev, uint32_t per_open_index, mapping_data_structure* entry);

#define KX7350_DKI_KERNEL_BUFFER_MAP(pdev, per_open_index, id, uva) \
    kx7350_dki_kernel_buffer_map((pdev), (per_open_index), (id), (uva))
#define KX7350_DKI_KERNEL_BUFFER_UNMAP(pdev, per_open_index, id, uva) \
    kx7350_dki_kernel_buffer_unmap((pdev), (per_open_index), (id), (uva))
#define KX7350_DKI_BUFFER_MAP(pdev, per_open_index, entry) kx7350_dki_buffer_map((pdev), (per_open_index), (entry))
