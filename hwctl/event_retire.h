// The retirement walk shared by every event class: the table walked from its oldest slot, each
// event the hardware has completed (or, in a reset, every issued event, as failed) retired in
// issue order. A class's retirement routine drives the walk and adds only its own trace lines
// and what retiring one of its events releases:
//
//     event_walk walk;
//     kx7350_event_walk_start(pdev, per_open_index, fail, event_class, &walk);
//     while (event_slot* slot = kx7350_event_walk_next(&walk)) {
//         ... release what the slot's work held ...
//         kx7350_event_walk_retire(&walk);
//     }
//     kx7350_event_walk_finish(&walk);
#pragma once

#include <cstdint>

struct per_device;
struct event_table;
struct event_slot;
struct cqueue;

struct event_walk {
    per_device* pdev;
    uint32_t per_open_index;  // the open the caller works for; KX7350_PRIVATE_OPEN for the interrupt path
    uint32_t fail;            // 1: a reset retires every issued event, as failed
    uint32_t event_class;
    event_table* table;
    cqueue* cq;               // the class's hardware queue
    uint32_t counter;         // the completion counter the whole walk is judged against
    uint32_t index;           // slot of the event last answered by kx7350_event_walk_next
    event_slot* pending;      // the event that ended the walk still running, or null
    uint32_t retired;         // events retired so far
};

// Reads the completion counter once: the queue's Scratch register, or with `fail` the level of
// the last event issued on the queue, so that everything issued counts as done.
void kx7350_event_walk_start(per_device* pdev, uint32_t per_open_index, uint32_t fail, uint32_t event_class,
                             event_walk* walk);
// The oldest slot when its event is complete (its index in walk->index), to be released by the
// caller and then retired; null at the end of the walk: the table has no pending event, or its
// oldest is still running (walk->pending, its start time stamped the first time it is found).
event_slot* kx7350_event_walk_next(event_walk* walk);
// Retires the slot that kx7350_event_walk_next answered, once its class released what it held:
// frees it with its outcome, adds its life and execution times to the board's statistics, tells
// the clients sleeping on it in sync, and moves the queue's pending count and the table's
// oldest slot on.
void kx7350_event_walk_retire(event_walk* walk);
// With fail 0, wakes the clients waiting for room in the queue when at least one event
// retired (a reset wakes them itself, once the queue runs again).
void kx7350_event_walk_finish(event_walk* walk);
