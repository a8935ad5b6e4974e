// The host-buffer requests: allocation (paged or contiguous) and free, and the kernel mappings
// of host buffers into other opens' processes. Each handler takes the board, the caller's
// per-open index and the client's record address; answers 0, or 13 when the record could not
// be copied in or back. The outcome is in the record's status. They work on a failed board.
#pragma once

#include <cstdint>

struct per_device;
struct hostmem_buffer_record;

// KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC: a paged buffer with its pages locked, mapped into the
// calling process.
int kx7350_ioctl_kernel_buffer_alloc(per_device* pdev, uint32_t per_open_index, uintptr_t user);
// KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG: a physically contiguous buffer whose bus-address
// list is built and proved a single run before it is mapped into the calling process.
int kx7350_ioctl_contig_buffer_alloc(per_device* pdev, uint32_t per_open_index, uintptr_t user);
// KX7350_DR_IOCTL_KERNEL_BUFFER_FREE: only the owner open; its view is removed at once, the
// memory goes when no other open maps it and no transfer uses it.
int kx7350_ioctl_kernel_buffer_free(per_device* pdev, uint32_t per_open_index, uintptr_t user);

// KX7350_DR_IOCTL_KERNEL_BUFFER_MAP and _UNMAP (see hostmem/kernel_mapping.h).
int kx7350_ioctl_kernel_buffer_map(per_device* pdev, uint32_t per_open_index, uintptr_t user);
int kx7350_ioctl_kernel_buffer_unmap(per_device* pdev, uint32_t per_open_index, uintptr_t user);

// True when the first run of a contiguous buffer's bus-address list covers the whole buffer;
// otherwise writes "contiguous memory isn''t contiguous".
bool kx7350_hostmem_contiguous_check(per_device* pdev, uint32_t per_open_index, const hostmem_buffer_record* record);
