// A machine with the driver loaded: its boards are started by the machine's Plug and Play start
// request, as in service, and stopped by the driver's unload. Clients open a board as a client
// does (Process::open) and send device-control requests through their handle.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../core/core_machine.h"
#include "tests/support/waits.h"
#include "issue_block.h"
#include "core/data_structure_init.h"
#include "core/dispatch.h"
#include "core/open_close.h"
#include "core/records.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/hw_reset.h"
#include "hwctl/isr.h"
#include "hwctl/registers.h"
#include "hwctl/sync.h"
#include "platform/board/board_model.h"
#include "platform/kernel/interrupt_controller.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/system_threads.h"
#include "platform/machine.h"
#include "tests/support/board_state.h"
#include "tests/support/buffers.h"
#include "tests/support/client.h"
#include "tests/support/machine.h"
#include "tests/support/work.h"

namespace kx7350_test {

using namespace std::chrono_literals;

struct BoardUpOptions {
    unsigned boards = 1;
    uint8_t pci_revision = 2;    // 2: load and unload on queue 0, render on queue 2
    uint32_t timeout_ms = 3000;  // class caps (DMAInTimeout, RenderTimeout, DMAOutTimeout)
    double stall_scale = 1.0;
    uint32_t debug_render_dump = 0;  // DebugRenderDump: what the full reset dumps
    bool render_uncapped = false;    // RenderTimeout 0: render waits have no cap
};

inline platform::MachineConfig board_up_config(const BoardUpOptions& options) {
    platform::MachineConfig config;
    for (unsigned i = 0; i < options.boards; ++i) {
        platform::BoardConfig board;
        board.pci_revision = options.pci_revision;
        config.boards.push_back(board);
    }
    config.stall_scale = options.stall_scale;
    // Nothing forced: the driver works with the revision its board reports.
    use_board_revisions(config.parameters);
    set_class_timeouts(config.parameters, options.timeout_ms);
    if (options.render_uncapped) config.parameters["RenderTimeout"] = platform::RegistryValue::dword(0);
    if (options.debug_render_dump)
        config.parameters["DebugRenderDump"] = platform::RegistryValue::dword(options.debug_render_dump);
    return config;
}

struct BoardUpMachine {
    KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

    explicit BoardUpMachine(BoardUpOptions options = {})
        : options(options), machine(board_up_config(options)), thread(machine) {
        EXPECT_EQ(machine.load_driver(), STATUS_SUCCESS);
        for (unsigned i = 0; i < options.boards; ++i)
            EXPECT_TRUE(device(i) && kx7350_board_started(device(i))) << "board " << i;
    }

    // Closes the clients' handles, stops and removes the boards, unloads the driver.
    ~BoardUpMachine() { machine.unload_driver(); }

    per_device* device(unsigned i = 0) { return __atomic_load_n(&kx7350_host()->board_table[i], __ATOMIC_ACQUIRE); }
    platform::BoardModel& board(unsigned i = 0) { return machine.board(i); }
    std::string log() const { return machine.read_file(kLogFile); }

    void reset(per_device* pdev, uint32_t run, uint32_t interrupts, uint32_t memory) {
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        kx7350_hw_reset(pdev, KX7350_PRIVATE_OPEN, run, interrupts, memory);
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    }

    // Opens board i from a client process of its own; answers the open's slot, the one the
    // driver's open claimed.
    uint32_t open(unsigned i = 0) {
        per_device* pdev = device(i);
        std::vector<bool> in_use_before;
        for (const per_open& po : pdev->per_open) in_use_before.push_back(in_use(po));
        platform::Process& process = machine.create_process();
        platform::Handle handle = open_board(process, i);
        EXPECT_TRUE(handle.valid()) << "board " << i;
        for (uint32_t k = 0; k < KX7350_MAX_OPENS; ++k) {
            if (in_use(pdev->per_open[k]) && !in_use_before[k]) {
                opens.push_back({i, k, &process, handle});
                return k;
            }
        }
        ADD_FAILURE() << "the open claimed no slot";
        return KX7350_PRIVATE_OPEN;
    }

    static bool in_use(const per_open& po) { return kx7350_slot_in_use(&po); }

    // A client's handle: the board, the open's slot, its process and the handle itself.
    struct Opened {
        unsigned board;
        uint32_t slot;
        platform::Process* process;
        platform::Handle handle;
    };
    const Opened* opened(unsigned board, uint32_t slot) const {
        for (const Opened& o : opens)
            if (o.board == board && o.slot == slot) return &o;
        return nullptr;
    }

    // One block of work on the role's queue, through the submission routines as every issuer
    // uses them: reserve, take a slot, write the words, commit, name the event. The payload
    // holds nothing to release.
    uint32_t issue(unsigned i, uint32_t event_class, const std::vector<uint64_t>& words,
                   uint32_t client = KX7350_PRIVATE_OPEN) {
        uint32_t status = 0xDEAD;
        const uint32_t id = kx7350_test::issue_block(device(i), client, event_class, words, &status);
        EXPECT_NE(id, KX7350_EVENT_ID_NONE) << "reservation status " << status;
        return id;
    }

    // Lets held queues go on (see hold_until).
    void release_holds(unsigned i, uint32_t value) { kx7350_register_write32(device(i), Scratch3, value); }

    // A copy of an event's slot, read under its board's mutex.
    event_slot slot(uint32_t event_id) {
        per_device* pdev = device(kx7350_event_id_board(event_id));
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        event_slot copy =
            pdev->event_table[kx7350_event_class(event_id)].slot[kx7350_event_id_slot(event_id)];
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return copy;
    }
    bool retired(uint32_t event_id) {
        event_slot s = slot(event_id);
        return s.event_id == event_id && !s.in_use;
    }

    // Opens on the sleeper list, read under per_host_mutex.
    unsigned sleepers() {
        per_host* host = kx7350_host();
        return count_listed<KX7350_MODULE_ENTRY>(machine, host->per_host_mutex, host->sync_sleeper_list);
    }

    BoardUpOptions options;
    platform::Machine machine;
    platform::Machine::KernelThread thread;
    std::vector<Opened> opens;
};

// A client that sends device-control requests through the handle of one of its opens, each
// from a thread of its own when asked to.
struct Client {
    Client(BoardUpMachine& m, unsigned board, uint32_t open) : open(open) {
        const BoardUpMachine::Opened* found = m.opened(board, open);
        if (found)
            opened = *found;
        else
            ADD_FAILURE() << "board " << board << " open " << open << " was not opened by a client";
    }

    // The request's status: STATUS_SUCCESS (0) when the driver's routine succeeded.
    template <typename Record>
    NTSTATUS request(uint32_t code, Record* record) {
        return kx7350_test::request(*opened.process, opened.handle, code, record);
    }

    uint32_t open;
    BoardUpMachine::Opened opened{};
};

// A sync request running on a thread of its own.
struct AsyncSync {
    AsyncSync(Client& client, Kx7350_dr_sync record) : record(record) {
        thread = std::thread([this, &client] {
            result = client.request(KX7350_DR_IOCTL_SYNC, &this->record);
            done = true;
        });
    }
    ~AsyncSync() {
        if (thread.joinable()) thread.join();
    }
    void join() { thread.join(); }

    Kx7350_dr_sync record;
    std::atomic<bool> done{false};
    NTSTATUS result = -1;
    std::thread thread;
};

}  // namespace kx7350_test
