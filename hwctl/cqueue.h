// Command-queue memory and control: the board's host block of rings and command areas, the
// per-queue records, the map from the kinds of work to the physical queues, and the register
// protocol that starts, resets, pauses and resumes a queue and reads its progress.
//
// `per_open_index` is the caller's open (0-15) or KX7350_PRIVATE_OPEN; `queue` is a physical
// queue 0-2. The descriptor's set-up and the release of the host block (the routines without
// per_open_index) run at the board's start and stop, when no request reaches the queues; the
// caller of every other routine holds the board's per_device_mutex.
#pragma once

#include <cstdint>

#include "hwctl/cqueue_record.h"

struct per_device;

// Clears the host-block descriptor (its state bits 24-31 kept). Answers 0.
int kx7350_cqueue_data_structure_init(per_device* pdev);
// Allocates the host block (or reuses the one held) and sets the three queue records and the
// queue map. Answers 0, KX7350_DR_ERR_QUEUE (no memory) or KX7350_DR_ERR_OS_MAPPING (no usable
// bus address). The caller holds per_device_mutex.
int kx7350_cqueue_create(per_device* pdev, uint32_t per_open_index);
// Frees the host block; the board must no longer read it. Answers 0.
int kx7350_cqueue_destroy(per_device* pdev);
// Board stop: answers the result of kx7350_cqueue_destroy.
int kx7350_cqueue_data_structure_cleanup(per_device* pdev);

// Takes the queue out of reset, programs its ring and starts it empty. Answers 0, or
// KX7350_DR_ERR_BAD_ID when the queue has no ring. The caller holds per_device_mutex.
int kx7350_cqueue_start(per_device* pdev, uint32_t per_open_index, uint32_t queue, cqueue* cq);
// Marks the queue inactive, raises its reset_generation and pulses its reset; the next reservation
// starts it again. Stages of the inter-queue semaphore that the queue's current block had taken
// are given back. Answers 0. The caller holds per_device_mutex.
int kx7350_cqueue_reset(per_device* pdev, uint32_t per_open_index, uint32_t queue);
// Pauses the queue and waits, in at most 10,000 polls 1 ms apart, until the board reports it
// halted. Answers 0, or KX7350_DR_ERR_HW_DEAD with the pause left set. The caller holds
// per_device_mutex.
int kx7350_cqueue_pause(per_device* pdev, uint32_t per_open_index, uint32_t queue);
// Clears the pause. Answers 0. The caller holds per_device_mutex.
int kx7350_cqueue_resume(per_device* pdev, uint32_t per_open_index, uint32_t queue);
// Refreshes ring_free, cmd_read, free_head and free_tail from the board's Consumer register.
// The caller holds per_device_mutex.
void kx7350_cqueue_update(per_device* pdev, uint32_t per_open_index, cqueue* cq);
