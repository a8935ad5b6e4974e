// Both boards of a pair held outside a copy: a client's reset request and a board's stop.
#include "dma/dma_peer_hold.h"

#include "core/board_hold.h"
#include "core/records.h"
#include "dma/dma_peer_handshake.h"
#include "dma/dma_peer_reset.h"

KX7350_TRACE_MODULE(KX7350_MODULE_MAPPING);

namespace {

// The pair as kx7350_peer_reset_take leaves it: both boards held.
peer_pair held_pair(per_device* pdev, per_device* peer, uint32_t per_open_index) {
    peer_pair pair = kx7350_peer_pair(pdev, peer, per_open_index);
    pair.source_held = pair.dest_held = true;
    return pair;
}

}  // namespace

bool kx7350_peer_reset_take(per_device* pdev, per_device* peer, uint32_t per_open_index) {
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    MUTEX_FORBID(kx7350_find_per_open(pdev, per_open_index), peer->per_device_mutex);
    peer_pair pair = kx7350_peer_pair(pdev, peer, per_open_index);
    kx7350_peer_take_both(&pair);
    if (kx7350_board_started(peer)) return true;
    kx7350_peer_release_both(&pair);
    return false;
}

void kx7350_peer_reset_release(per_device* pdev, per_device* peer, uint32_t per_open_index) {
    peer_pair pair = held_pair(pdev, peer, per_open_index);
    kx7350_peer_release_both(&pair);
}

void kx7350_peer_board_leaving(per_device* pdev) {
    // Held, so that its own stop waits for this one to be done with it.
    per_device* peer = kx7350_board_hold_peer(pdev, nullptr);
    if (!peer) {
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        kx7350_peer_leave(pdev, nullptr);
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return;
    }
    peer_pair pair = kx7350_peer_pair(pdev, peer, KX7350_PRIVATE_OPEN);
    kx7350_peer_take_both(&pair);  // settles what either owes
    kx7350_peer_leave(pdev, peer);
    kx7350_peer_release_both(&pair);
    kx7350_board_let_go(peer, nullptr);
}
