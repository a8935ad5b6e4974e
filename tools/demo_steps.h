// The demo's steps, each a function that drives the machine as clients would and prints its
// progress lines; a scenario is a list of them, run in order.
#pragma once

#include <span>
#include <string_view>

#include "tools/demo_context.h"

namespace demo {

// Bring-up and identity (demo_setup_steps.cpp).
void load_and_open(Demo& demo);
void identify_boards(Demo& demo);
void trace_mask(Demo& demo);
void reset_forms(Demo& demo);
// Data through the boards (demo_data_steps.cpp).
void allocate_buffers(Demo& demo);
void load_volumes(Demo& demo);
void render_and_unload(Demo& demo);
void read_through_portal(Demo& demo);
// The boards' neighbours (demo_peer_steps.cpp).
void copy_between_peers(Demo& demo);
void tune_bridge(Demo& demo);
// The driver's own view of its work (demo_state_steps.cpp).
void queue_state(Demo& demo);
void timing_statistics(Demo& demo);
void survive_hang(Demo& demo);
// Power and the way down (demo_life_steps.cpp).
void power_cycle(Demo& demo);
void take_down(Demo& demo);

// Helpers of the data steps, shared with the fault steps (demo_data_steps.cpp).
// A transfer of rows [row, row + count) of the kEdge-wide arrays, x fastest and no gaps on the
// host side, from or to `host` (a client address, or an offset into `host_buffer`).
Kx7350_dr_buffer_load rows(uint32_t buffer_id, int32_t row, int32_t count, uint32_t host_buffer, uint32_t host);
// Sends a load or unload and syncs on it; the status of whichever failed first.
uint32_t transfer_and_sync(Demo& demo, const Board& board, uint32_t code, Kx7350_dr_buffer_load r);
// A byte pattern that differs per seed and per byte.
std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed);
// "n bytes equal", or where the first difference is.
std::string compare(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& expected);

struct Step {
    std::string_view name;
    void (*run)(Demo& demo);
};

// The steps of a named scenario; empty for an unknown name.
std::span<const Step> scenario(std::string_view name);
// The scenarios' names, for the usage text.
std::string_view scenario_names();

}  // namespace demo
