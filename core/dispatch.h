// The device-control dispatcher: one request of one open handle at a time, routed by its code to
// the handler that serves it, and the requests the dispatcher serves itself (board selection,
// the peer table, reading and setting the trace mask).
#pragma once

#include <cstdint>

struct per_device;

// A handler of a device-control code: the board, the caller's per-open index and the client's
// record address exactly as the request carried them. Answers 0 when the request was served
// (its outcome is in word 0 of the record) or 13 when the record could not be copied.
using kx7350_ioctl_handler = int (*)(per_device* pdev, uint32_t per_open_index, uintptr_t user);

struct kx7350_ioctl_entry {
    uint32_t code;
    const char* label;             // the code's name after KX7350_DR_IOCTL_
    kx7350_ioctl_handler handler;  // never nullptr
};

// The 36 codes in function order.
extern const kx7350_ioctl_entry kx7350_ioctl_table[];
extern const uint32_t kx7350_ioctl_table_size;

// Serves one request. per_open_index is 0 to 15, or KX7350_PRIVATE_OPEN (no per-open lock).
// An unknown code stores 17 in the record's first word only. Answers the served routine's
// result: 0, or 13 when the record could not be copied.
int kx7350_ioctl_do_the_work(per_device* pdev, uint32_t per_open_index, uintptr_t user, uint32_t code);

// KX7350_DR_IOCTL_BOARD_COUNT: the board count and the next working board in turn.
int kx7350_ioctl_board_select(per_device* pdev, uint32_t per_open_index, uintptr_t user);
