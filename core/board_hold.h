// Holds on a board by requests that reach it without a handle of their own on it: a sync naming
// its events, a reset request or a stop that resets its peer, a board-to-board copy into it. No
// open handle keeps its Plug and Play stop or removal back, so its stop, once it has taken the
// board out of service, waits until every hold is let go before it releases anything.
//
// A hold is taken by board number, under per_host_mutex, in the same critical section that reads
// the board table: the removal clears the board's slot under that mutex before the record is
// freed, so a record is either held or gone, never freed between the look and the hold.
// The caller holds no mutex that ranks above per_host_mutex; it may hold per_device_mutexes (a
// bus reset holds the boards behind its bridge while its own board is held).
#pragma once

#include <cstdint>

struct per_device;
struct per_open;

// The board in slot `index`, held, when it is there and in service; nullptr otherwise. `po` is
// the caller's open for the lock bookkeeping (nullptr for the driver's own work). `present`, when
// given, tells whether the slot held a board at all.
per_device* kx7350_board_hold(uint32_t index, per_open* po, bool* present = nullptr);
// As kx7350_board_hold, and refused too while a stop or removal of the board is pending: a copy
// into the board must not begin then.
per_device* kx7350_board_hold_for_copy(uint32_t index, per_open* po, bool* present = nullptr);
// The board's peer (the board its peer_index names, never itself), held as by kx7350_board_hold;
// nullptr when it has none in service.
per_device* kx7350_board_hold_peer(const per_device* pdev, per_open* po);
// Lets a hold go; the caller touches the board no more.
void kx7350_board_let_go(per_device* board, per_open* po);
// For the stop, once the board is out of service and the work of the holders has been told (a
// sync's sleepers woken, copies' halves reset): waits until no hold is left, writing a line each
// second it has to go on waiting.
void kx7350_board_wait_for_holds(per_device* board);
