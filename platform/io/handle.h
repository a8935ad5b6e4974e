// A client process's handle of an opened device; belongs to the client-facing API (machine.h).
#pragma once

#include <cstdint>

namespace platform {

class Handle {
public:
    Handle() = default;  // the invalid handle
    explicit Handle(uint32_t value) : value_(value) {}

    bool valid() const { return value_ != 0; }
    uint32_t value() const { return value_; }
    friend bool operator==(Handle, Handle) = default;

private:
    uint32_t value_ = 0;
};

}  // namespace platform
