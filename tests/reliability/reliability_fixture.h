// Two started boards, a client that owns a board buffer, a host buffer and retired events of
// every class, a second client on the same board whose buffers the first may not use, and an
// observer client that looks at the driver's state the way a client can: the configuration
// request's free and used bytes, the buffer dump, the queue state, plus the host-buffer records'
// dump and the event tables read directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../shell/shell_fixture.h"
#include "core/locks.h"
#include "core/records.h"
#include "core/trace.h"
#include "hostmem/hostmem_dump.h"
#include "platform/kernel/dispatcher.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"
#include "tests/support/waits.h"
#include "tests/support/work.h"
#include "client_records.h"
#include "request_table.h"

namespace reliability {

using platform::Handle;
using platform::Process;

// What a bad request must leave as it was.
struct Snapshot {
    std::vector<uint32_t> memory;           // per board: free and used bytes of the configuration request
    std::vector<std::string> buffer_dumps;  // per board: the buffer dump request's lines
    std::string host_buffers;               // the host-buffer records' dump
    std::vector<std::vector<uint8_t>> queue_states;  // per board: the queue-state record
    std::vector<std::vector<uint32_t>> events;       // per board: the event tables' bookkeeping
    bool operator==(const Snapshot&) const = default;
};

class ReliabilityTest : public shell_test::ShellTest {
protected:
    KX7350_TRACE_MODULE(KX7350_MODULE_IOCTL);
    static constexpr unsigned kBoards = 2;
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    // A client process with a handle of a board.
    using Client = kx7350_test::ClientOpen;

    void SetUp() override {
        platform::MachineConfig config;
        kx7350_test::use_board_revisions(config.parameters);
        // The simulated memory access reaches the window through the driver's kernel mapping.
        config.parameters["PCI_BAR0_MAX_SIZE_MB"] = platform::RegistryValue::dword(64);
        config.stall_scale = 0.01;  // the resets' busy waits, which only count polls
        // The two boards are the halves of one dual board, peers for board-to-board copies.
        config.boards.push_back(platform::BoardConfig{.dual = true});
        boot(kBoards, std::move(config));
        owner = {client, open_board(0)};
        other = open_client(0);
        observer = open_client(0);
        for (unsigned b = 0; b < kBoards; ++b) observers.push_back(b == 0 ? observer : open_client(b));
        ASSERT_TRUE(owner.handle.valid() && other.handle.valid() && observer.handle.valid());
        build_context();
    }

    Client open_client(unsigned board) { return kx7350_test::open_client(*machine, board); }

    // Sends a record as it stands and reads it back.
    template <typename Record>
    NTSTATUS send(const Client& c, uint32_t code, Record* record) {
        return kx7350_test::request(c, code, record);
    }

    // The identifiers and memory the rows' valid records use, made by requests as a client does.
    void build_context() {
        ctx.board_buffer = alloc_buffer(owner);
        ctx.foreign_buffer = alloc_buffer(other);
        const Client peer_client = open_client(1);
        ctx.other_board_buffer = alloc_buffer(peer_client);
        ctx.peer_buffer = alloc_buffer(peer_client, KX7350_PERMISSION_WRITE);
        ctx.host_buffer = alloc_host(owner, 0);
        ctx.foreign_host_buffer = alloc_host(other, 0);
        ctx.host_array_bytes = 16 * 16 * 4 * 4;
        ctx.host_array = owner.process->alloc(ctx.host_array_bytes);
        // The owner's view of the peer board's memory window, through the window-mapping diagnostic.
        Kx7350_diag_hw_map window{};
        ASSERT_EQ(request(owner.process->open("\\\\.\\kx7351"), KX7350_DR_IOCTL_DIAG_HW_MAP, &window, owner.process),
                  STATUS_SUCCESS);
        ASSERT_EQ(window.status, 0u);
        ctx.window_array = static_cast<uint32_t>(window.memory_uva);
        // A kernel mapping of another open's host buffer that grants reading, writing and mapping.
        Kx7350_dr_kernel_buffer_map map{};
        map.host_buffer_id = alloc_host(other, KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE);
        ASSERT_EQ(send(owner, KX7350_DR_IOCTL_KERNEL_BUFFER_MAP, &map), STATUS_SUCCESS);
        ASSERT_EQ(map.status, 0u);
        ctx.host_map_id = map.map_id;
        // The first address request of a host buffer builds its list, which stays with the
        // buffer: built here, so that the requests a test sends change nothing.
        for (uint32_t id : {ctx.host_buffer, ctx.foreign_host_buffer}) {
            Kx7350_diag_kernel_buffer_pci_address list{};
            list.host_buffer_id = id;
            list.capacity = 0;
            ASSERT_EQ(send(owner, KX7350_DR_IOCTL_DIAG_KERNEL_BUFFER_PHYS_ADDRESS, &list), STATUS_SUCCESS);
        }
        // Events of every class, retired.
        ctx.load_event = send_valid_for_event(KX7350_DR_IOCTL_BUFFER_LOAD);
        ctx.unload_event = send_valid_for_event(KX7350_DR_IOCTL_BUFFER_UNLOAD);
        ctx.render_event = send_valid_for_event(KX7350_DR_IOCTL_RENDER);
        // The queues finish the blocks behind the last events before anything is compared.
        for (unsigned b = 0; b < kBoards; ++b) ASSERT_TRUE(machine->board(b).wait_idle(std::chrono::seconds(10)));
    }

    uint32_t alloc_buffer(const Client& c, uint32_t share = 0) {
        return kx7350_test::allocate_id(c, {2, 3, ctx.board_buffer_size}, share);
    }
    uint32_t alloc_host(const Client& c, uint32_t share) {
        const Kx7350_dr_host_buffer_alloc a = kx7350_test::host_buffer_alloc(c, 8192, share);
        EXPECT_EQ(a.status, 0u);
        return a.host_buffer_id;
    }

    // Sends a row's valid record from the owner; answers the event ID in word 1 once retired.
    uint32_t send_valid_for_event(uint32_t code) {
        const RequestRow* row = find_row(code);
        Built built = row->valid(ctx);
        uint32_t status = kNone;
        std::vector<uint8_t> back = send_built(owner, *row, built, Placement::as_built, nullptr, &status);
        EXPECT_EQ(status, 0u) << row->label;
        const uint32_t id = uint32_t(get(back, 4, 4));
        EXPECT_EQ(kx7350_test::sync(owner, {id}, 10000).status, 0u);
        return id;
    }

    // Places the blocks (the one `field` names as `placement` says), then the record; sends the
    // request. Answers the record's bytes as read back, the request's NTSTATUS in *result and its
    // status word in *status.
    std::vector<uint8_t> send_built(const Client& c, const RequestRow& row, Built& built, Placement placement,
                                    const Field* field, uint32_t* status, NTSTATUS* result = nullptr,
                                    Placement record_placement = Placement::as_built) {
        Process& p = *c.process;
        place_blocks(p, row, built, field, placement, ctx.host_array_bytes);
        record_at = place(p, built.record, record_placement, cut_keep);
        const NTSTATUS r = p.device_control(c.handle, row.code, record_at);
        if (result) *result = r;
        std::vector<uint8_t> back(built.record.size());
        p.read(record_at, back.data(), uint32_t(back.size()));
        if (status) *status = uint32_t(get(back, 0, 4));
        return back;
    }

    // ---- The driver's state, as far as a bad request could change it ----

    // The driver's own trace lines are silenced meanwhile, so that only the dumps' lines (which
    // skip the mask) are compared.
    Snapshot snapshot() {
        // Interrupt work that a request set off may still be running, or a board's service
        // thread may not have begun yet: either would add its lines to the log text the snapshot
        // reads. Taken only once every service thread is asleep, waiting for work.
        for (unsigned b = 0; b < kBoards; ++b) {
            const DISPATCHER_HEADER* wakeup = &board_record(b)->isr_sw_wakeup.semaphore.Header;
            kx7350_test::eventually([&] { return platform::threads_waiting_on(wakeup) == 1; });
        }
        uint64_t mask = 0;
        {
            platform::Machine::KernelThread thread(*machine);
            mask = kx7350_log_mask();
            kx7350_log_mask_set(0);
        }
        Snapshot s;
        for (unsigned b = 0; b < kBoards; ++b) {
            Kx7350_dr_configuration config{};
            EXPECT_EQ(send(observers[b], KX7350_DR_IOCTL_CONFIGURATION_GET, &config), STATUS_SUCCESS);
            s.memory.push_back(config.memory_free);
            s.memory.push_back(config.memory_used);
            s.buffer_dumps.push_back(logged_by([&] {
                Kx7350_debug_data d{};
                EXPECT_EQ(send(observers[b], KX7350_DR_IOCTL_DEBUG_BUFFER_DUMP, &d), STATUS_SUCCESS);
            }));
            Kx7350_diag_queue_status q{};
            EXPECT_EQ(send(observers[b], KX7350_DR_IOCTL_DIAG_QUEUE_STATE, &q), STATUS_SUCCESS);
            std::vector<uint8_t> bytes(sizeof q);
            std::memcpy(bytes.data(), &q, sizeof q);
            s.queue_states.push_back(bytes);
            s.events.push_back(event_tables(b));
        }
        s.host_buffers = logged_by([&] { dump_host_buffers(); });
        platform::Machine::KernelThread thread(*machine);
        kx7350_log_mask_set(mask);
        return s;
    }

    // The trace-log text that `work` adds, its time stamps taken out.
    template <typename Work>
    std::string logged_by(Work work) {
        const size_t before = log().size();
        work();
        static const std::regex stamp(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d\.\d\d)");
        return std::regex_replace(log().substr(before), stamp, "");
    }

    void dump_host_buffers() {
        platform::Machine::KernelThread thread(*machine);
        per_host* host = kx7350_host();
        per_device* pdev = board_record(0);
        const uint32_t per_open_index = KX7350_PRIVATE_OPEN;
        MUTEX_ENTER(nullptr, host->per_host_mutex);
        for (const hostmem_buffer_record& record : host->hostmem_buffer_record)
            if (kx7350_hostmem_field(record.state, KX7350_HOSTMEM_IN_USE_SHIFT))
                kx7350_dump_hostmem_buffer_record(pdev, KX7350_PRIVATE_OPEN, &record, LOG_ALWAYS, 0);
        MUTEX_EXIT(nullptr, host->per_host_mutex);
    }

    std::vector<uint32_t> event_tables(unsigned b) {
        return kx7350_test::with_board_held<KX7350_MODULE_IOCTL>(*machine, board_record(b), [](per_device* pdev) {
            std::vector<uint32_t> out;
            for (const event_table& table : pdev->event_table) {
                out.insert(out.end(), {table.generation, table.oldest, table.next});
                for (const event_slot& slot : table.slot)
                    out.insert(out.end(), {slot.in_use, slot.synched, slot.client, slot.failed, slot.event_id});
            }
            return out;
        });
    }

    Context ctx;
    Client owner, other, observer;
    std::vector<Client> observers;
    uint32_t record_at = 0;  // where send_built placed the last record
    uint32_t cut_keep = 0;   // bytes a page end leaves of a cut record; 0: half of it
};

}  // namespace reliability
