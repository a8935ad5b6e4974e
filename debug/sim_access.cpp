// Simulated register and memory access.
#include "debug/sim_access.h"

#include "core/copy.h"
#include "core/records.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_mapping_entry.h"
#include "platform/kernel/hal.h"

KX7350_TRACE_MODULE(KX7350_MODULE_SIM);

namespace {

// Any other map_id goes through the portal checks, and offset is then taken inside that portal.
constexpr uint32_t kWholeWindow = 0xFFFFFFFF;  // map_id: an offset into the memory window itself

// Moves `size` bytes (4 or 8) between the word at `address` and `value`: one 32-bit access, or
// one buffer access of two words, lower address first. A 4-byte read clears bits 63-32.
void sim_move(uint8_t* address, uint32_t kind, uint32_t size, uint64_t* value) {
    auto* reg = reinterpret_cast<volatile uint32_t*>(address);
    // Low word first: on a 4-byte write only bits 31-0 of value reach the register.
    uint32_t words[2] = {static_cast<uint32_t>(*value), static_cast<uint32_t>(*value >> 32)};
    if (kind == KX7350_SIM_WRITE) {
        if (size == 4) WRITE_REGISTER_ULONG(reg, words[0]);
        else WRITE_REGISTER_BUFFER_ULONG(reg, words, 2);
        return;
    }
    if (size == 4) {
        words[0] = READ_REGISTER_ULONG(reg);
        words[1] = 0;
    } else {
        // Two consecutive words: the word at address gives bits 31-0, the next gives bits 63-32.
        READ_REGISTER_BUFFER_ULONG(reg, words, 2);
    }
    *value = uint64_t{words[1]} << 32 | words[0];
}

// The portal checks of a memory access through one of the caller's mappings; on success the
// window offset of the access goes to *window_offset.
uint32_t sim_portal_offset(per_device* pdev, uint32_t per_open_index, const Kx7350_sim_memory_access& record,
                           uint64_t* window_offset) {
    const uint32_t map_id = record.map_id;
    int status = KX7350_DR_OK;
    const mapping_data_structure* entry =
        KX7350_MAP_ID_CHECK(pdev, per_open_index, map_id, KX7350_MAPPING_KIND_HW, &status);
    // A failed check hands back the status it set, unchanged.
    if (!entry) return static_cast<uint32_t>(status);
    const port_record* found = KX7350_MAP_PORT_CHECK(pdev, entry, &status);
    if (!found) return static_cast<uint32_t>(status);
    const port_record& port = *found;
    // Only the start of the access is checked against the portal; its end is checked later against
    // the whole window.
    if (record.offset >= port.size) {
        KX7350_LOG(LOG_ERROR, "requested offset, %Xh, exceeds mapping size %Xh\n", record.offset, port.size);
        return KX7350_DR_ERR_RANGE;
    }
    // Only the low 32 bits of the portal's PCI base serve as its window offset. For example, base
    // 0x00F00000 and offset 0x10 give window offset 0x00F00010.
    const auto portal_base = static_cast<uint32_t>(port.pci_base);
    // In 64 bits: a portal near the top of the window must not wrap to its start.
    *window_offset = uint64_t{portal_base} + record.offset;
    KX7350_LOG(LOG_INFO, "accessing mapping ID %08Xh through portal %d\n", map_id, port.index);
    KX7350_LOG(LOG_DETAIL, "Array Base %08Xh is at offset %08Xh in memory window, using offset %X\n",
               static_cast<uint32_t>(port.regs.value[0]), portal_base, static_cast<uint32_t>(*window_offset));
    return KX7350_DR_OK;
}

}  // namespace

// Checks run in a fixed order (size, alignment, bounds, then kind), and the first failure becomes
// the record's status. The hardware access happens only when all of them pass, and only under
// per_device_mutex.
int kx7350_ioctl_sim_register_access(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_sim_register_access record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_sim_register_access failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(caller, pdev->per_device_mutex);
    uint32_t status = KX7350_DR_OK;
    // Only 4 and 8 are allowed; an 8-byte access needs only 4-byte alignment.
    if (record.size != 4 && record.size != 8) {
        KX7350_LOG(LOG_ERROR, "Bad register size %d\n", record.size);
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (record.offset & 3) {
        KX7350_LOG(LOG_ERROR, "Unaligned register address %d\n", record.offset);
        status = KX7350_DR_ERR_BAD_ARG;
    } else if (uint64_t{record.offset} + record.size > KX7350_REGISTER_WINDOW_SIZE) {
        // In 64 bits: an offset near the top of 32 bits must not wrap into the window.
        KX7350_LOG(LOG_ERROR, "Bad register offset %d\n", record.offset);
        // For offset 0xFFFFFFFC and size 8 the 64-bit sum is 0x100000004, while a 32-bit sum would
        // be 4.
        status = KX7350_DR_ERR_RANGE;
    } else if (record.kind == KX7350_SIM_WRITE || record.kind == KX7350_SIM_READ) {
        // On a write, value is sent and left as given; on a read it is replaced by the word read.
        sim_move(pdev->hw_mapping.register_kva + record.offset, record.kind, record.size, &record.value);
        if (record.kind == KX7350_SIM_READ)
            KX7350_LOG(LOG_DETAIL, "read of offset %Xh got %X %08Xh\n", record.offset,
                       static_cast<uint32_t>(record.value >> 32), static_cast<uint32_t>(record.value));
    } else {
        KX7350_LOG(LOG_ERROR, "Bad sim kind %d\n", record.kind);
        status = KX7350_DR_ERR_BAD_ARG;
    }
    // Every outcome, the checks' failures included, reaches the caller only through this field.
    record.status = status;
    MUTEX_EXIT(caller, pdev->per_device_mutex);
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

// With map_id kWholeWindow the offset is taken straight in the memory window. Otherwise the portal
// checks turn it into a window offset. Then the start, size, end and kind checks run against the
// mapped length, in that order, under per_device_mutex.
int kx7350_ioctl_sim_memory_access(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_sim_memory_access record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_sim_memory_access failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    MUTEX_ENTER(caller, pdev->per_device_mutex);
    const hw_mapping& mapping = pdev->hw_mapping;
    uint32_t status = KX7350_DR_OK;
    // The whole-window case keeps the offset as given.
    uint64_t window_offset = record.offset;
    if (!mapping.memory_kva) {
        KX7350_LOG(LOG_ERROR, "The driver has not mapped the PCI memory window.\n");
        status = KX7350_DR_ERR_NOT_PRESENT;
    } else if (record.map_id != kWholeWindow) {
        status = sim_portal_offset(pdev, per_open_index, record, &window_offset);
    }
    if (status == KX7350_DR_OK) {
        // The start is checked before the size, so an offset outside the window is reported as a
        // range error whatever the size.
        if (window_offset >= mapping.memory_mapped) {
            // The limit is logged in MB, memory_mapped shifted right by 20.
            KX7350_LOG(LOG_ERROR, "requested offset, %Xh, exceeds PCI mapped %d MB\n", static_cast<uint32_t>(window_offset),
                       mapping.memory_mapped >> 20);
            status = KX7350_DR_ERR_RANGE;
        } else if (record.size != 4 && record.size != 8) {
            KX7350_LOG(LOG_ERROR, "Bad memory data size %d\n", record.size);
            status = KX7350_DR_ERR_BAD_ARG;
        } else if (window_offset + record.size > mapping.memory_mapped) {
            KX7350_LOG(LOG_ERROR, "requested offset, %Xh, exceeds PCI mapped %d MB\n", static_cast<uint32_t>(window_offset),
                       mapping.memory_mapped >> 20);
            status = KX7350_DR_ERR_RANGE;
        } else if (record.kind == KX7350_SIM_WRITE || record.kind == KX7350_SIM_READ) {
            sim_move(mapping.memory_kva + window_offset, record.kind, record.size, &record.value);
        } else {
            KX7350_LOG(LOG_ERROR, "Bad sim kind %d\n", record.kind);
            status = KX7350_DR_ERR_BAD_ARG;
        }
    }
    record.status = status;
    MUTEX_EXIT(caller, pdev->per_device_mutex);
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
