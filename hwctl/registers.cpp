// The register-name lookup and the four register accesses through the mapped register window.
#include "hwctl/registers.h"

#include "core/records.h"

uint32_t kx7350_register_row(uint32_t offset) {
    uint32_t row = 0;
    // The end row's offset (1) stops every search, so a lookup of 1 ends there as well.
    while (register_table[row].offset != offset && register_table[row].offset != KX7350_REGISTER_TABLE_END) ++row;
    return row;
}

const char* kx7350_register_name(uint32_t offset) { return register_table[kx7350_register_row(offset)].name; }

static volatile uint32_t* kx7350_register_address(per_device* pdev, uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(pdev->hw_mapping.register_kva + offset);
}

uint32_t kx7350_register_read32(per_device* pdev, uint32_t offset) {
    return READ_REGISTER_ULONG(kx7350_register_address(pdev, offset));
}

void kx7350_register_write32(per_device* pdev, uint32_t offset, uint32_t value) {
    WRITE_REGISTER_ULONG(kx7350_register_address(pdev, offset), value);
}

uint64_t kx7350_register_read64(per_device* pdev, uint32_t offset) {
    uint32_t halves[2];
    READ_REGISTER_BUFFER_ULONG(kx7350_register_address(pdev, offset), halves, 2);
    return uint64_t{halves[1]} << 32 | halves[0];
}

void kx7350_register_write64(per_device* pdev, uint32_t offset, uint64_t value) {
    uint32_t halves[2] = {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
    WRITE_REGISTER_BUFFER_ULONG(kx7350_register_address(pdev, offset), halves, 2);
}
