// A dual board (boards 0 and 1, peers on one bus) started through Plug and Play, optionally a
// single third board, a client with a handle of every board, and the board-to-board request as
// the client sends it, with the ways to fill and read buffers in board memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../shell/shell_fixture.h"
#include "core/records.h"
#include "hwctl/registers.h"
#include "hwmem/hwmem_record.h"
#include "hwmem/hwmem_state.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"
#include "tests/support/machine.h"
#include "tests/support/waits.h"
#include "tests/support/work.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DMA);

namespace b2b_test {

// The DMA-out queue: unload work on a board of revision 1.
inline constexpr unsigned kUnloadQueue = 2;
// The trace-mask bits of the lines a client writes when it sleeps for queue room.
inline constexpr uint64_t kQueueSleepLines = 0x4ull << 44;

using platform::BoardConfig;
using platform::Handle;
using platform::MachineConfig;
using platform::Process;

constexpr uint32_t kNone = kx7350_test::kNoId;
using kx7350_test::kShareAll;

using kx7350_test::Xyz;

// A buffer as allocated: its board, identifier, element bytes and padded extents.
struct Buffer {
    unsigned board;
    uint32_t id;
    uint32_t element_bytes;
    buffer_size padded;
    uint64_t bytes() const { return uint64_t(padded.width) * padded.height * padded.depth * element_bytes; }
};

// A client process with a handle of every board.
struct Client {
    Process* process;
    std::vector<Handle> handles;
};

class B2bTest : public shell_test::ShellTest {
protected:
    // Boards 0 and 1 are the halves of one dual board; `third` adds a single board 2. The transfer
    // queues' time limit is generous unless a test waits for it to run out: a board slowed by a
    // sanitizer on a loaded machine is not a hung board. `extra` adds registry values;
    // `stall_scale` is how long the driver's busy stalls really take, as a part of what they ask.
    void start(uint32_t window_mb, uint32_t memory_mb = 256, bool third = false,
               uint32_t queue_timeout_ms = 30000, const kx7350_test::RegistryValues& extra = {},
               double stall_scale = 1.0) {
        MachineConfig config;
        config.parameters = extra;
        config.stall_scale = stall_scale;
        config.boards.push_back(BoardConfig{.memory_mb = memory_mb, .window_mb = window_mb, .dual = true});
        config.boards.push_back(BoardConfig{.memory_mb = memory_mb, .window_mb = window_mb});
        if (third) config.boards.push_back(BoardConfig{.memory_mb = 128});
        config.parameters["DMAInTimeout"] = platform::RegistryValue::dword(queue_timeout_ms);
        config.parameters["DMAOutTimeout"] = platform::RegistryValue::dword(queue_timeout_ms);
        boards = static_cast<unsigned>(config.boards.size());
        boot(boards, std::move(config));
        for (unsigned b = 0; b < boards; ++b) {
            handles.push_back(open_board(b));
            ASSERT_TRUE(handles.back().valid());
            // The model behind board number b.
            ASSERT_EQ(board(b)->hw_mapping.register_bus, machine->board(b).register_window_address());
        }
        // Errors everywhere, and the copy's own lines (module 5, all levels).
        set_mask(0x1111111111111111ull | 0xFull << 20);
    }
    void set_mask(uint64_t mask) {
        Kx7350_debug_data record = kx7350_test::trace_mask_record(mask);
        ASSERT_EQ(request(handles[0], KX7350_DR_IOCTL_DEBUG_LEVEL_SET, &record), STATUS_SUCCESS);
    }

    // Another client process, with its own handles.
    Client new_client() {
        Client c{&machine->create_process(), std::vector<Handle>{}};
        for (unsigned b = 0; b < boards; ++b) {
            c.handles.push_back(kx7350_test::open_board(*c.process, b));
            EXPECT_TRUE(c.handles.back().valid());
        }
        return c;
    }
    Handle handle_of(unsigned b, const Client* c) const { return c ? c->handles[b] : handles[b]; }
    Process* process_of(const Client* c) const { return c ? c->process : nullptr; }
    // The client's open of board b (the fixture's own client's when none is named).
    kx7350_test::ClientOpen open_of(unsigned b, const Client* c) const { return {c ? c->process : client, handle_of(b, c)}; }

    per_device* board(unsigned b) {
        platform::Machine::KernelThread thread(*machine);
        return __atomic_load_n(&kx7350_host()->board_table[b], __ATOMIC_ACQUIRE);
    }
    // Reads driver state of board b under its mutex (observation only).
    template <typename Look>
    auto with_board(unsigned b, Look look) {
        return kx7350_test::with_board_held<KX7350_MODULE_DMA>(*machine, board(b), look);
    }

    Buffer allocate(unsigned b, Xyz extents, uint32_t element_bytes, uint32_t share = kShareAll, int32_t dimension = 2,
                    const Client* c = nullptr) {
        const Kx7350_dr_buffer_attach record =
            kx7350_test::allocate(open_of(b, c), kx7350_test::array_descriptor(extents, element_bytes, dimension), share);
        EXPECT_EQ(record.status, 0);
        return {b, record.buffer_id, element_bytes, record.buffer_descriptor.buffer_size};
    }
    uint64_t address_of(const Buffer& buffer) {
        return kx7350_test::buffer_address<KX7350_MODULE_DMA>(*machine, board(buffer.board), buffer.id);
    }
    uint32_t count_of_field(const Buffer& buffer, kx7350_hwmem_field field) {
        return with_board(buffer.board, [&](per_device* d) {
            return kx7350_hwmem_get(d->hwmem.buffer_info[buffer.id & 0xFF].buffer_record, field);
        });
    }

    // Bytes [at, at + n) of the fill pattern of `seed`: a word that differs at every 8 bytes of
    // the buffer (at and n are multiples of 8, as rows of padded buffers are).
    static void pattern(uint64_t at, uint64_t n, uint8_t seed, uint8_t* out) {
        for (uint64_t k = 0; k < n / 8; ++k) {
            const uint64_t word = (at / 8 + k + seed) * 0x9E3779B97F4A7C15ull;
            std::memcpy(out + 8 * k, &word, 8);
        }
    }
    // Fills the buffer plane by plane with the pattern of `seed`.
    void fill(const Buffer& buffer, uint8_t seed) {
        const uint64_t base = address_of(buffer);
        const uint64_t plane = uint64_t(buffer.padded.width) * buffer.padded.height * buffer.element_bytes;
        std::vector<uint8_t> data(plane);
        for (int32_t z = 0; z < buffer.padded.depth; ++z) {
            pattern(z * plane, plane, seed, data.data());
            ASSERT_TRUE(machine->board(buffer.board).poke(base + z * plane, data.data(), plane));
        }
    }
    std::vector<uint8_t> plane_of(const Buffer& buffer, int32_t z) {
        const uint64_t plane = uint64_t(buffer.padded.width) * buffer.padded.height * buffer.element_bytes;
        std::vector<uint8_t> data(plane);
        EXPECT_TRUE(machine->board(buffer.board).peek(address_of(buffer) + z * plane, data.data(), plane));
        return data;
    }

    // After a copy of `size` from `src_at` to `dst_at`: every byte of the destination buffer is
    // its fill of `dst_seed` outside the region and the source's byte inside it (the source read
    // back from its board). Answers the number of bytes that differ.
    uint64_t differences(const Buffer& src, Xyz src_at, const Buffer& dst, Xyz dst_at, Xyz size, uint8_t dst_seed) {
        const uint64_t eb = dst.element_bytes;
        const uint64_t row = uint64_t(dst.padded.width) * eb;
        const uint64_t plane = row * dst.padded.height;
        const uint64_t src_row = uint64_t(src.padded.width) * eb;
        const uint64_t first = uint64_t(dst_at.x) * eb;
        const uint64_t width = uint64_t(size.x) * eb;
        std::vector<uint8_t> want(row);
        uint64_t wrong = 0;
        for (int32_t z = 0; z < dst.padded.depth; ++z) {
            const std::vector<uint8_t> got = plane_of(dst, z);
            const bool z_in = z >= dst_at.z && z < dst_at.z + size.z;
            const std::vector<uint8_t> source = z_in ? plane_of(src, src_at.z + (z - dst_at.z)) : std::vector<uint8_t>{};
            for (int32_t y = 0; y < dst.padded.height; ++y) {
                pattern(z * plane + y * row, row, dst_seed, want.data());
                if (z_in && y >= dst_at.y && y < dst_at.y + size.y)
                    std::memcpy(want.data() + first,
                                source.data() + (src_at.y + (y - dst_at.y)) * src_row + uint64_t(src_at.x) * eb, width);
                const uint8_t* line = got.data() + y * row;
                if (std::memcmp(line, want.data(), row) == 0) continue;
                for (uint64_t i = 0; i < row; ++i) wrong += line[i] != want[i];
            }
        }
        return wrong;
    }

    static Kx7350_dr_range box(Xyz at, Xyz size) {
        Kx7350_dr_range r{};
        r.range_min = {at.x, at.y, at.z};
        r.range_max = {at.x + size.x - 1, at.y + size.y - 1, at.z + size.z - 1};
        return r;
    }
    static Kx7350_dr_buffer_board2board copy_record(const Buffer& src, Xyz src_at, const Buffer& dst, Xyz dst_at,
                                                    Xyz size) {
        Kx7350_dr_buffer_board2board r{};
        r.status = 0xDEAD;
        r.event_id = 0x12345678;
        r.render_id = kNone;
        r.wait_id = kNone;
        r.buffer_id = src.id;
        r.range = box(src_at, size);
        r.dest_event_id = 0x12345678;
        r.dest_render_id = kNone;
        r.dest_wait_id = kNone;
        r.dest_buffer_id = dst.id;
        r.dest_range = box(dst_at, size);
        return r;
    }
    Kx7350_dr_buffer_board2board send(unsigned on, Kx7350_dr_buffer_board2board r, const Client* c = nullptr) {
        EXPECT_EQ(request(handle_of(on, c), KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, &r, process_of(c)), STATUS_SUCCESS);
        return r;
    }

    Kx7350_dr_sync sync(unsigned on, uint32_t event_id, const Client* c = nullptr) {
        return kx7350_test::sync(open_of(on, c), {event_id}, 30000);
    }

    // Both flags of the handshake are down on both boards.
    void expect_flags_clear() {
        for (unsigned b = 0; b < 2; ++b) {
            EXPECT_EQ(machine->board(b).register_value(Scratch2), 0u) << "board " << b;
            EXPECT_EQ(machine->board(b).register_value(Scratch3), 0u) << "board " << b;
        }
    }
    // The queues' producers of both halves, to tell whether anything was queued.
    std::vector<uint32_t> producers() { return kx7350_test::queue_producers(*machine, 2); }

    // Unloads of client `c` from a fresh 64 x 64 x 8 buffer of board b into a host buffer whose
    // rows are `host_width` bytes long: with 128 each unload is rows at a pitch and takes a page of
    // the queue, with 64 it is one run and takes a small block.
    void unloads(unsigned b, const Client& c, unsigned count, int32_t host_width) {
        const Buffer buffer = allocate(b, {64, 64, 8}, 1, kShareAll, 2, &c);
        Kx7350_dr_host_buffer_alloc host = kx7350_test::host_buffer_alloc_record(uint32_t(host_width) * 64 * 8);
        ASSERT_EQ(request(c.handles[b], KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &host, c.process), STATUS_SUCCESS);
        ASSERT_EQ(host.status, 0u);
        for (unsigned i = 0; i < count; ++i) {
            Kx7350_dr_buffer_load r =
                kx7350_test::transfer_record(buffer.id, {0, 0, 0}, {64, 64, 8}, 0, {host_width, 64, 8}, {0, 0, 0});
            r.host_buffer_id = host.host_buffer_id;
            ASSERT_EQ(request(c.handles[b], KX7350_DR_IOCTL_BUFFER_UNLOAD, &r, c.process), STATUS_SUCCESS);
            ASSERT_EQ(r.status, 0u) << "unload " << i;
        }
    }
    // Waits until the trace log holds `count` copies of `line`.
    bool log_reaches(std::string_view line, std::size_t count) {
        return kx7350_test::eventually([&] { return shell_test::count_of(log(), line) >= count; },
                                       std::chrono::seconds(30), std::chrono::milliseconds(10));
    }

    unsigned boards = 0;
    std::vector<Handle> handles;
};

}  // namespace b2b_test
