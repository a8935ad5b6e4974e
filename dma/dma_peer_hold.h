// Both boards of a pair held outside a copy: by a client's reset request, whose queue resets may
// throw away halves of copies with the peer, and by a board's stop, which resets the peer's
// halves of its copies. Taken as a copy takes them (dma_peer_handshake.h): lower board first,
// owed work done on the way.
#pragma once

#include <cstdint>

struct per_device;

// Takes pdev's mutex for the caller's open and the peer's for the driver, lower board first, and
// does the queue resets a full reset of either board left owed. Answers true with both held; when
// the peer has left service meanwhile, lets both go again and answers false. The caller holds
// neither, and keeps the peer (kx7350_board_hold) until it has let both go.
bool kx7350_peer_reset_take(per_device* pdev, per_device* peer, uint32_t per_open_index);
// Lets both go, higher board first.
void kx7350_peer_reset_release(per_device* pdev, per_device* peer, uint32_t per_open_index);

// Board stop, after the board has left service and been reset: the peer's queues that hold the
// other halves of copies with this board are reset, owed work is done, the flags are cleared and
// the load counts the board kept for its peer are given back. Takes both mutexes itself.
void kx7350_peer_board_leaving(per_device* pdev);
