// A board held by a board-to-board copy (or by the stop of its peer) that does not come through
// one of its own handles: its Plug and Play stop or removal would otherwise free its records
// under the copy. The hold is taken while the board is started and no stop or removal of it is
// pending; the stop, having taken the board out of service, waits until every hold is let go.
#pragma once

#include <cstdint>

struct per_device;
struct per_open;

// Holds `board` when it is still in its board slot and started, and for a copy (`copy`) when no
// stop or removal of it is pending either; false otherwise. `po` is the caller's open for the
// lock bookkeeping (nullptr for the driver). Takes per_host_mutex: the caller holds no
// per_device_mutex.
bool kx7350_peer_hold(per_device* board, per_open* po, bool copy);
// Lets the hold go; the caller touches the board no more.
void kx7350_peer_let_go(per_device* board, per_open* po);
// For the stop, once the board is out of service and the copies in flight have been told (their
// halves reset): waits until no hold is left, writing a line each second it has to go on waiting.
void kx7350_peer_wait_for_holds(per_device* board);
