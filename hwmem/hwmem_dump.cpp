// Trace-log dumps of the board-memory records and the buffer dump request.
#include "hwmem/hwmem_dump.h"

#include "core/copy.h"
#include "core/low32.h"
#include "core/records.h"
#include "hwmem/hwmem_state.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// One dump line at the routine's own level and shift (its parameters `level` and `shift`).
#define KX7350_DUMP_LINE(format, ...) KX7350_DUMP_LOG(level, shift, format __VA_OPT__(, ) __VA_ARGS__)

// The fields of buffer_record.state, in the order a record dump prints them (not bit order).
struct state_counter {
    // printf format for one state field, with a single %2d that receives that field's value as an
    // int.
    const char* format;
    kx7350_hwmem_field field;
};
// The record dump loops over this table, so a field added here shows in every record dump; each
// format must keep exactly one integer conversion, because one int is passed.
constexpr state_counter kStateCounters[] = {
    {"\t    in_use           = %2d\n", KX7350_HWMEM_IN_USE},
    {"\t    lock_count       = %2d\n", KX7350_HWMEM_LOCK_COUNT},
    {"\t    can_compact      = %2d\n", KX7350_HWMEM_CAN_COMPACT},
    {"\t    need_to_free     = %2d\n", KX7350_HWMEM_NEED_TO_FREE},
    {"\t    map_count        = %2d\n", KX7350_HWMEM_MAP_COUNT},
    {"\t    load_count       = %2d\n", KX7350_HWMEM_LOAD_COUNT},
    {"\t    unload_count     = %2d\n", KX7350_HWMEM_UNLOAD_COUNT},
    {"\t    render_count     = %2d\n", KX7350_HWMEM_RENDER_COUNT},
};

// The memory map: 80 columns over the whole board and the flags a region sets in them.
constexpr uint32_t kMapColumns = 80;
// The four map flags fit in the low four bits, so a cell prints as one hex digit. For example, a
// region that is in use and locked shows 3, and one that is also mapped shows 7.
constexpr uint32_t kMapInUse = 0x1;
constexpr uint32_t kMapLocked = 0x2;
constexpr uint32_t kMapMapped = 0x4;
constexpr uint32_t kMapPending = 0x8;

// Each map flag is set when its counter in the state word is non-zero, and any non-zero load,
// unload or render count sets the pending flag. For example, in_use 1 and map_count 2 with no
// other counts give 0x5.
uint32_t region_flags(uint32_t state) {
    uint32_t flags = 0;
    if (kx7350_hwmem_field_of(state, KX7350_HWMEM_IN_USE)) flags |= kMapInUse;
    if (kx7350_hwmem_field_of(state, KX7350_HWMEM_LOCK_COUNT)) flags |= kMapLocked;
    if (kx7350_hwmem_field_of(state, KX7350_HWMEM_MAP_COUNT)) flags |= kMapMapped;
    if (kx7350_hwmem_field_of(state, KX7350_HWMEM_LOAD_COUNT) ||
        kx7350_hwmem_field_of(state, KX7350_HWMEM_UNLOAD_COUNT) ||
        kx7350_hwmem_field_of(state, KX7350_HWMEM_RENDER_COUNT))
        flags |= kMapPending;
    return flags;
}

// Bytes per column. Board memory below 4096 MB gives the 32-bit width; a larger board (outside
// the 32-bit records) still gets a non-zero width instead of a division by zero.
uint64_t map_column_width(uint32_t memory_mb) {
    // The shift is done in 64 bits, so it cannot overflow. For example, 256 MB gives 268435456 /
    // 80 = 3355443 bytes per column; the 16 bytes left by the integer division fall in column 80,
    // which the map loop leaves out.
    const uint64_t width = (uint64_t{memory_mb} << 20) / kMapColumns;
    return width ? width : 1;
}

}  // namespace

// The caller passes a record that is not NULL; kx7350_dump_buffer_record checks for NULL before
// calling it.
void kx7350_dump_list_link(per_device* pdev, uint32_t per_open_index, const buffer_record* record,
                           uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("\tlink.prev              = %08Xh\n", kx7350_low32(record->link.prev));
    KX7350_DUMP_LINE("\tlink.next              = %08Xh\n", kx7350_low32(record->link.next));
}

void kx7350_dump_permission(per_device* pdev, uint32_t per_open_index, uint32_t permission,
                            const char* label, uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("%s\n", label);
    // Only a value of exactly zero prints NONE. A value holding none of the four known bits prints
    // a row of blanks.
    if (permission == 0) {
        KX7350_DUMP_LINE("\t\tNONE\n");
        return;
    }
    // Six blanks, the width of each printed word, so the four columns line up whatever bits are
    // set.
    constexpr char kBlank[] = "      ";
    KX7350_DUMP_LINE("\t\t%s %s %s %s\n", (permission & KX7350_PERMISSION_READ) ? "READ  " : kBlank,
                     (permission & KX7350_PERMISSION_WRITE) ? "WRITE " : kBlank,
                     (permission & KX7350_PERMISSION_SHARE) ? "SHARE " : kBlank,
                     (permission & KX7350_PERMISSION_RESIZE) ? "RESIZE" : kBlank);
}

void kx7350_dump_buffer_size(per_device* pdev, uint32_t per_open_index, const buffer_size* size,
                             const char* label, uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("%s\n", label);
    // A NULL size still gets its label line, followed by NULL.
    if (!size) {
        KX7350_DUMP_LINE("NULL\n");
        return;
    }
    KX7350_DUMP_LINE("\t    width        = %6d\n", size->width);
    KX7350_DUMP_LINE("\t    height       = %6d\n", size->height);
    KX7350_DUMP_LINE("\t    depth        = %6d\n", size->depth);
}

// The arguments are the stored extents minus one, so a stored 0 prints 1. The addition is
// unsigned, so 0xFFFFFFFF wraps and prints 0.
void kx7350_dump_array_size_reg(per_device* pdev, uint32_t per_open_index, uint32_t width_less_1,
                                uint32_t height_less_1, uint32_t depth_less_1, const char* label,
                                uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("%s\n", label);
    KX7350_DUMP_LINE("\t    width        = %6d\n", static_cast<int>(width_less_1 + 1));
    KX7350_DUMP_LINE("\t    height       = %6d\n", static_cast<int>(height_less_1 + 1));
    KX7350_DUMP_LINE("\t    depth        = %6d\n", static_cast<int>(depth_less_1 + 1));
}

void kx7350_dump_buffer_descriptor(per_device* pdev, uint32_t per_open_index,
                                   const buffer_descriptor* descriptor, const char* label,
                                   uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("%s\n", label);
    if (!descriptor) {
        KX7350_DUMP_LINE("NULL\n");
        return;
    }
    KX7350_DUMP_LINE("\tdimension        = %6d\n", descriptor->dimension);
    KX7350_DUMP_LINE("\telement_size     = %6d\n", descriptor->element_size);
    kx7350_dump_buffer_size(pdev, per_open_index, &descriptor->buffer_size,
                            "buffer_descriptor->buffer_size", level, shift);
}

void kx7350_dump_array_dim_reg(per_device* pdev, uint32_t per_open_index, uint32_t array_dim_reg,
                               const char* label, uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("%s\n", label);
    // Bits 7 to 9 hold the swizzle, bits 4 and 5 the dimension, and bits 0 to 3 the element size.
    // For example, 0x1A3 prints swizzle 03, dimension 2 and element size 3.
    KX7350_DUMP_LINE("\tswizzle          = %02X\n", (array_dim_reg >> 7) & 0x7);
    KX7350_DUMP_LINE("\tdimension        = %2d\n", static_cast<int>((array_dim_reg >> 4) & 0x3));
    KX7350_DUMP_LINE("\telement_size     = %2d\n", static_cast<int>(array_dim_reg & 0xF));
}

void kx7350_dump_buffer_record(per_device* pdev, uint32_t per_open_index,
                               const buffer_record* record, const char* label, uint32_t level,
                               uint32_t shift) {
    // The label and address are printed before the NULL check, so a NULL record shows its label
    // with address 0 and then NULL.
    KX7350_DUMP_LINE("%s = %Xh\n", label, kx7350_low32(record));
    if (!record) {
        KX7350_DUMP_LINE("NULL\n");
        return;
    }
    kx7350_dump_list_link(pdev, per_open_index, record, level, shift);
    KX7350_DUMP_LINE("\taddress          = 0X%08X\n", record->address);
    KX7350_DUMP_LINE("\tstate:\n");
    const uint32_t state = record->state;
    // The fields print in table order, each read through kx7350_hwmem_field_of from a single
    // snapshot of the state word.
    for (const state_counter& counter : kStateCounters)
        KX7350_DUMP_LINE(counter.format, static_cast<int>(kx7350_hwmem_field_of(state, counter.field)));
    const uint8_t* locks = record->lock_per_open;
    // Exactly the first sixteen per-open lock counts are printed, whatever number of opens the
    // board has.
    KX7350_DUMP_LINE(
        "\tlock_per_open { %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d }\n",
        locks[0], locks[1], locks[2], locks[3], locks[4], locks[5], locks[6], locks[7], locks[8],
        locks[9], locks[10], locks[11], locks[12], locks[13], locks[14], locks[15]);
    KX7350_DUMP_LINE("\tsize             = %6d\n", static_cast<int>(record->size));
    KX7350_DUMP_LINE("\tbuffer_info_index= %6d\n", record->buffer_info_index);
    kx7350_dump_permission(pdev, per_open_index, record->permission_share,
                           "buffer_record->permission_share", level, shift);
    kx7350_dump_array_dim_reg(pdev, per_open_index, record->array_dim_reg,
                              "buffer_record->array_dim_reg", level, shift);
    kx7350_dump_array_size_reg(pdev, per_open_index, record->array_size_reg[0],
                               record->array_size_reg[1], record->array_size_reg[2],
                               "buffer_record->array_size_reg", level, shift);
    // A one-dimensional buffer of wider elements is addressed in bytes: its board element size
    // differs from the one the client asked for.
    if (record->actual_element_size != (record->array_dim_reg & 0xF))
        KX7350_DUMP_LINE("\tactual element size= %2d\n",
                         static_cast<int>(record->actual_element_size));
}

void kx7350_dump_buffer_lock(per_device* pdev, uint32_t per_open_index,
                             const Kx7350_dr_buffer_attach* lock, uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("buffer_lock\n");
    if (!lock) {
        KX7350_DUMP_LINE("NULL\n");
        return;
    }
    KX7350_DUMP_LINE("\tstatus           = %6d\n", lock->status);
    KX7350_DUMP_LINE("\tbuffer_id        = 0X%08X\n", lock->buffer_id);
    kx7350_dump_permission(pdev, per_open_index, lock->permission_share,
                           "buffer_lock->permission_share", level, shift);
    kx7350_dump_buffer_descriptor(pdev, per_open_index, &lock->buffer_descriptor,
                                  "buffer_lock->buffer_descriptor", level, shift);
}

// The record the slot points to is dumped at the same level and shift, so one call prints both the
// slot and its record.
void kx7350_dump_buffer_info(per_device* pdev, uint32_t per_open_index, const buffer_info* info,
                             uint32_t level, uint32_t shift) {
    KX7350_DUMP_LINE("buffer_info\n");
    if (!info) {
        KX7350_DUMP_LINE("NULL\n");
        return;
    }
    KX7350_DUMP_LINE("\tid               = 0X%08X\n", info->id);
    KX7350_DUMP_LINE("\tin_use           = %6d\n", static_cast<int>(info->in_use));
    KX7350_DUMP_LINE("\tindex            = %6d\n", static_cast<int>(info->index));
    KX7350_DUMP_LINE("\tper_open_index   = %6d\n", static_cast<int>(info->per_open_index));
    kx7350_dump_buffer_record(pdev, per_open_index, info->buffer_record,
                              "buffer_info->buffer_record", level, shift);
}

void kx7350_dump_memory_map(per_device* pdev, uint32_t per_open_index, uint32_t level,
                            uint32_t shift) {
    // Requires the board mutex, because the walk follows live list links that other requests
    // change under it.
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    char map[kMapColumns + 1] = {};
    // map is zero-filled with one extra byte, so after each cell becomes a digit it stays a
    // terminated string.
    const uint64_t width = map_column_width(pdev->memory_size);

    const buffer_record* head = pdev->hwmem.buffer_list;
    // An empty list prints only this message and no map.
    if (!head) {
        KX7350_DUMP_LINE("NULL buffer in list !\n");
        return;
    }
    const buffer_record* region = head;
    // The region list is circular: the walk stops when it returns to the head, or at a NULL next
    // link.
    do {
        // A region smaller than one column still marks one cell, so small buffers stay visible.
        uint64_t count = region->size / width;
        if (count == 0) count = 1;
        // The first column is the region's address divided by the column width, so each region
        // starts in the cell that holds its first byte.
        const uint64_t first = region->address / width;
        const uint32_t flags = region_flags(region->state);
        KX7350_DUMP_LINE("Address 0x%08X-0x%08X %s %s %s %s\n", region->address,
                         region->address + region->size,
                         (flags & kMapInUse) ? "IN_USE  " : "        ",
                         (flags & kMapLocked) ? "LOCKED  " : "        ",
                         (flags & kMapMapped) ? "MAPPED  " : "        ",
                         (flags & kMapPending) ? "L,R or U" : "        ");
        // Both ends included: the cell where one region ends and the next begins shows both.
        for (uint64_t cell = first; cell <= first + count && cell < kMapColumns; ++cell)
            map[cell] = static_cast<char>(map[cell] | flags);
        // Worked example: width 3355443 and a region at 0 of 6710886 bytes give count 2, so cells
        // 0, 1 and 2 are marked, because both ends are included.
        region = region->link.next;
    } while (region && region != head);

    constexpr char kDigits[] = "0123456789ABCDEF";
    // Each cell holds the OR of the flags of every region that touches it, printed as a hex digit;
    // a cell no region touches shows 0.
    for (uint32_t cell = 0; cell < kMapColumns; ++cell) map[cell] = kDigits[map[cell] & 0xF];
    KX7350_DUMP_LINE("\n%s\n", map);
    // region is NULL here only when a next link was NULL before the walk came back to the head.
    // The map is still printed first.
    if (!region) KX7350_DUMP_LINE("NULL buffer in list !\n");
}

namespace {

// Everything the dump request writes, at LOG_ALWAYS.
void kx7350_hwmem_dump_all(per_device* pdev, uint32_t per_open_index) {
    // LOG_ALWAYS makes every line of the dump print whatever the trace mask holds.
    constexpr uint32_t level = LOG_ALWAYS;
    constexpr uint32_t shift = kx7350_trace_shift;
    hwmem_record* hwmem = &pdev->hwmem;
    KX7350_DUMP_LINE("Dump of HW buffers\n");
    KX7350_DUMP_LINE("Buffer Info:\n");
    // Slots not in use are skipped, including those an allocation has reserved but not yet filled.
    for (const buffer_info& slot : hwmem->buffer_info) {
        if (!slot.in_use) continue;
        KX7350_DUMP_LINE("dumping buffer_info -> 0x%08X :\n", kx7350_low32(&slot));
        kx7350_dump_buffer_info(pdev, per_open_index, &slot, level, shift);
    }
    KX7350_DUMP_LINE("per_device->hwmem:\n");
    // Only the head records of the region list, rover and spare pool are printed, not the lists
    // they lead.
    kx7350_dump_buffer_record(pdev, per_open_index, hwmem->buffer_list,
                              "per_device->hwmem.buffer_list", level, shift);
    kx7350_dump_buffer_record(pdev, per_open_index, hwmem->next_buffer,
                              "per_device->hwmem.next_buffer", level, shift);
    kx7350_dump_buffer_record(pdev, per_open_index, hwmem->free_list, "per_device->hwmem.free_list",
                              level, shift);
    kx7350_dump_memory_map(pdev, per_open_index, level, shift);
}

}  // namespace

int kx7350_ioctl_debug_buffer_dump(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    // The caller is looked up before the copy-in only so that the mutex macros can name it; the
    // failure path below takes no lock.
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    Kx7350_debug_data record{};
    // A failed copy-in returns before the lock, with nothing dumped and nothing copied back.
    if (kx7350_copyin(user, &record, KX7350_DEBUG_DATA_BUFFER_DUMP_SIZE) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_debug_data failed, arg = %Xh\n",
                   static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }

    MUTEX_ENTER(caller, pdev->per_device_mutex);
    // The failed-board flag is read under the mutex, so the dump never runs on a board already
    // marked dead.
    if (pdev->hardware_dead) {
        record.status = KX7350_DR_ERR_HW_DEAD;
    } else {
        kx7350_hwmem_dump_all(pdev, per_open_index);
        record.status = KX7350_DR_OK;
    }
    MUTEX_EXIT(caller, pdev->per_device_mutex);

    // The size and data words go back as they came.
    const int result = kx7350_copyout(&record, user, KX7350_DEBUG_DATA_BUFFER_DUMP_SIZE);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    // The outcome travels in the record's status. The return value is only the copy-out result.
    return result;
}
