// The record of one hardware command queue (three per board).
#pragma once

#include <cstdint>

struct cqueue {
    uint32_t reserved;  // placeholder: the command-queue component completes this record
};
