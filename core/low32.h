// Trace lines and the 32-bit user interface print and pass kernel addresses and 64-bit values as
// their low 32 bits.
#pragma once

#include <cstdint>

inline uint32_t kx7350_low32(uint64_t value) { return static_cast<uint32_t>(value); }
inline uint32_t kx7350_low32(const void* address) { return kx7350_low32(reinterpret_cast<uintptr_t>(address)); }
