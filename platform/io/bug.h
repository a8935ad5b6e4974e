// Stops the machine for a fault that the real kernel would stop for, saying what it was.
// Internal to platform/io.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/kernel/executive.h"

namespace platform {

// Bug-check codes of the real kernel for the faults the I/O manager catches.
constexpr uint32_t kBugNoMoreStackLocations = 0x35;
constexpr uint32_t kBugMultipleComplete = 0x44;
constexpr uint32_t kBugCancelStateInCompletedIrp = 0x48;
constexpr uint32_t kBugIrqlAtSystemService = 0x4A;
constexpr uint32_t kBugDriverFault = 0xC9;  // a driver's misuse of an I/O service

[[noreturn]] inline void io_bug(uint32_t code, const char* what, uintptr_t p1 = 0, uintptr_t p2 = 0) {
    std::fprintf(stderr, "stand-in I/O manager: %s\n", what);
    KeBugCheckEx(code, p1, p2, 0, 0);
}

}  // namespace platform
