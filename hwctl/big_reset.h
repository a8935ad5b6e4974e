// The full reset of a board: recovers it after a hang, an error interrupt, a command queue that
// stayed full or transfers that did not complete. Retires every pending event of the board as
// failed, restarts the queues and wakes the clients that wait for queue room. It and the client's
// full reset request end with the same steps (core/reset_steps.h).
#pragma once

#include <cstdint>

struct per_device;

// `quiet` non-zero leaves out the report of the queue state. The look at HwStatus and the report
// hold per_host.bus_reset_mutex, so that they never read a window a pulse of a bridge's bus has
// taken away. The caller holds the board's per_device_mutex. Answers 0, or KX7350_DR_ERR_HW_DEAD
// when the board does not answer.
int kx7350_big_reset(per_device* pdev, uint32_t per_open_index, uint32_t quiet);

// The full reset of a board that a pulse of its bus reached while another board's reset pulsed
// it (hwctl/bus_pulse.h): as kx7350_big_reset, quiet, but without a bus reset of its own (the
// two halves would knock each other down in turn) and without a peer part (the pulse stopped the
// other board's halves of their copies, and that board's own full reset throws them away). The
// caller holds the board's per_device_mutex. Answers as kx7350_big_reset.
int kx7350_big_reset_after_pulse(per_device* pdev);

// Resets the queues of the classes marked in `selected`, first marking every class that shares
// a physical queue with a marked one (its blocks go too): retires their pending events as
// failed, restarts the queues (a queue reset while others run on keeps its counter's level, which
// their waits may name) and wakes the clients sleeping for room in them. Every reset of queues goes through here, the
// full ones too. The caller holds the board's per_device_mutex.
void kx7350_reset_queue_classes(per_device* pdev, uint32_t per_open_index, bool selected[3]);

// KX7350_DR_IOCTL_HW_RESET: the memory interface alone, the queues of chosen classes (with the
// classes that share their physical queues), or a full re-initialisation. Answers 0, or 13 when
// the record cannot be copied in or back; the outcome is in the record (0 or 6).
int kx7350_ioctl_hw_reset(per_device* pdev, uint32_t per_open_index, uintptr_t user);
