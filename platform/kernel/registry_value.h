// A registry value as a machine's configuration gives it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

struct RegistryValue {
    uint32_t type = 0;  // REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4
    std::vector<uint8_t> data;

    static RegistryValue dword(uint32_t value);
    static RegistryValue string(std::string_view text);  // REG_SZ, UTF-16 with its NUL
    static RegistryValue expand_string(std::string_view text);
    static RegistryValue binary(std::vector<uint8_t> bytes);
};

}  // namespace platform
