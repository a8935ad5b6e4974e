// What the stress programs share: the seed of the clients' choices, and a request whose answer
// is checked (the request completed and the driver wrote the record's status word).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

#include "platform/machine.h"
#include "tests/support/client.h"

namespace stress {

// KX7350_STRESS_SEED when set (to replay a run), otherwise a fresh seed.
inline uint32_t stress_seed() {
    if (const char* text = std::getenv("KX7350_STRESS_SEED"))
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    return std::random_device{}();
}

inline constexpr uint32_t kUnsetStatus = 0xFFFFFFFF;

// Sends `record` from the client's `address` and tells whether the driver answered it: the
// request completed and its status word was written. The record is read back either way.
template <typename Record>
bool answered(platform::Process& process, uint32_t address, platform::Handle handle, uint32_t code,
              Record* record) {
    record->status = kUnsetStatus;
    const NTSTATUS status = kx7350_test::request_at(process, handle, code, address, record);
    return status == STATUS_SUCCESS && static_cast<uint32_t>(record->status) != kUnsetStatus;
}

}  // namespace stress
