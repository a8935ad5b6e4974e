// Trace-log dumps of the board-memory records, one line per field, and the buffer dump request.
//
// Every dump routine takes the board and per-open index that head its lines, the record or value,
// a label where it has one, and the level and module shift (4 * module) of its lines: each line
// is written when the level is LOG_ALWAYS or when bit level << shift of the trace mask is set.
// The lines carry a routine name of one blank. The routines change nothing and take no lock of
// their own: a caller that dumps the board's live records holds the board's per_device_mutex
// (for the memory map always); the values and kernel copies need none, nor do the permissions
// the transfer and host-buffer subsystems dump.
#pragma once

#include <cstdint>

#include "core/trace.h"
#include "hwmem/hwmem_record.h"
#include "include/kx7350_ioctl.h"

struct per_device;

// One dump line at the caller's level and shift, under the routine name of one blank; the
// caller has `pdev` and `per_open_index` in scope. Other subsystems' record dumps use it too.
#define KX7350_DUMP_LOG(level, shift, format, ...)                                                      \
    do {                                                                                                \
        if (kx7350_log_enabled((shift), (level)))                                                       \
            kx7350_log_emit(kx7350_log_site{pdev, static_cast<uint32_t>(per_open_index), (shift), " "}, \
                            (level), format __VA_OPT__(, ) __VA_ARGS__);                                \
    } while (0)

void kx7350_dump_buffer_record(per_device* pdev, uint32_t per_open_index,
                               const buffer_record* record, const char* label, uint32_t level,
                               uint32_t shift);
// The two link lines of a record that is not NULL.
void kx7350_dump_list_link(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                           uint32_t level, uint32_t shift);
// The label, then NONE or the words of the READ, WRITE, SHARE and RESIZE bits. The transfer and
// host-buffer subsystems print their own permissions with it.
void kx7350_dump_permission(per_device* pdev, uint32_t per_open_index, uint32_t permission,
                            const char* label, uint32_t level, uint32_t shift);
void kx7350_dump_buffer_size(per_device* pdev, uint32_t per_open_index, const buffer_size* size,
                             const char* label, uint32_t level, uint32_t shift);
// The padded extents of a buffer from its ArraySize words (each extent - 1).
void kx7350_dump_array_size_reg(per_device* pdev, uint32_t per_open_index, uint32_t width_less_1,
                                uint32_t height_less_1, uint32_t depth_less_1, const char* label,
                                uint32_t level, uint32_t shift);
void kx7350_dump_buffer_descriptor(per_device* pdev, uint32_t per_open_index,
                                   const buffer_descriptor* descriptor, const char* label,
                                   uint32_t level, uint32_t shift);
// Swizzle, dimension and element size of an ArrayDimensions value.
void kx7350_dump_array_dim_reg(per_device* pdev, uint32_t per_open_index, uint32_t array_dim_reg,
                               const char* label, uint32_t level, uint32_t shift);
// The kernel copy of an allocate, attach or resize record.
void kx7350_dump_buffer_lock(per_device* pdev, uint32_t per_open_index,
                             const Kx7350_dr_buffer_attach* lock, uint32_t level, uint32_t shift);
// An identifier slot and the record it points to.
void kx7350_dump_buffer_info(per_device* pdev, uint32_t per_open_index, const buffer_info* info,
                             uint32_t level, uint32_t shift);
// One line per region of the board, then an 80-column map of where buffers lie. The caller holds
// per_device_mutex.
void kx7350_dump_memory_map(per_device* pdev, uint32_t per_open_index, uint32_t level,
                            uint32_t shift);

// KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP: every slot in use with its record, the heads of the region
// list, rover and spare pool, and the memory map, whatever the trace mask holds. The record's
// status is 0, or KX7350_DR_ERR_HW_DEAD on a failed board (nothing dumped). Answers 0, or
// KX7350_DR_ERR_COPY_FAULT when the record cannot be copied in or back.
int kx7350_ioctl_debug_buffer_dump(per_device* pdev, uint32_t per_open_index, uintptr_t user);
