// Queue resets on a board with a peer. A board-to-board copy is two halves, one on each board's
// queues, that signal each other through scratch registers: the source's unload queue waits for
// go (its Scratch2) and later sends done (the destination's Scratch3); the destination's load
// queue sends go and waits for done. A reset that throws one half away leaves the other waiting
// for ever for a signal that will not come, or leaves a signal set that the next copy's half
// would take for its own, so that copy's event ends before its data has arrived. The queues of
// the peer that hold the other halves are reset with them, and the two copies' flags cleared.
#pragma once

#include <cstdint>

struct per_device;
struct peer_pair;

// The peer board when there is one and it is started and alive, else nullptr.
per_device* kx7350_peer_in_service(per_device* pdev);

// Resets the queues of the classes marked in `selected` on pair->source (the board asked for),
// and every queue of either board that held the other half of a copy whose half is thrown away,
// until no half is left waiting; then clears the go and done flags of the copies thrown away.
// `selected` comes back with the classes reset on the board asked for. Both boards are held
// (kx7350_peer_lock).
void kx7350_peer_reset_queue_classes(peer_pair* pair, bool selected[3]);
