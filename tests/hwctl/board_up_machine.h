// A machine whose boards are brought up by calling the driver's routines in the board start's
// order (map the register window, reset with interrupts off, data structures, service thread,
// DPCs, interrupt, reset with interrupts on), and taken down in the stop's order. Clients are
// opens claimed on a board and run requests through the dispatcher from a client process.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../core/core_machine.h"
#include "../core/waits.h"
#include "core/data_structure_init.h"
#include "core/dispatch.h"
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

namespace kx7350_test {

using namespace std::chrono_literals;

struct BoardUpOptions {
    unsigned boards = 1;
    uint8_t pci_revision = 2;    // 2: load and unload on queue 0, render on queue 2
    uint32_t timeout_ms = 3000;  // class caps (DMAInTimeout, RenderTimeout, DMAOutTimeout)
    double stall_scale = 1.0;
};

constexpr uint64_t sync_reg_word(uint32_t reg, uint32_t cmp, uint32_t value) {
    return uint64_t{KX7350_CMD_SYNC_REG} << 60 | uint64_t{value} << 16 | uint64_t{cmp} << 12 | reg;
}
constexpr uint64_t incr_reg_word(uint32_t reg, uint32_t amount) {
    return uint64_t{KX7350_CMD_INCR_REG} << 60 | uint64_t{amount} << 12 | reg;
}
// Holds a queue until the test raises Scratch3 to `value`.
constexpr uint64_t hold_until(uint32_t value) { return sync_reg_word(Scratch3, KX7350_SYNC_GE, value); }

inline platform::MachineConfig board_up_config(const BoardUpOptions& options) {
    platform::MachineConfig config;
    for (unsigned i = 0; i < options.boards; ++i) config.boards.push_back(platform::BoardConfig{});
    config.stall_scale = options.stall_scale;
    return config;
}

struct BoardUpMachine : CoreMachine {
    KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

    explicit BoardUpMachine(BoardUpOptions options = {})
        : CoreMachine(board_up_config(options)), options(options), records(options.boards) {
        per_host* host = kx7350_host();
        for (uint32_t& t : host->timeout) t = options.timeout_ms;
        for (unsigned i = 0; i < options.boards; ++i) up(i);
    }

    ~BoardUpMachine() {
        for (unsigned i = 0; i < records.size(); ++i)
            if (records[i]) down(i);
    }

    per_device* device(unsigned i = 0) { return records[i].get(); }
    platform::BoardModel& board(unsigned i = 0) { return machine.board(i); }

    void up(unsigned i) {
        records[i] = zeroed_board(i);
        per_device* pdev = records[i].get();
        kx7350_per_device_lock_init(pdev);
        kx7350_per_open_lock_init(pdev);
        kx7350_host()->board_table[i] = pdev;
        pdev->attached = 1;
        pdev->pci_revision = options.pci_revision;
        pdev->bridge_bus = pdev->bridge_slot = 0xFFFF;
        PHYSICAL_ADDRESS window;
        window.QuadPart = static_cast<int64_t>(board(i).register_window_address());
        pdev->hw_mapping.register_kva =
            static_cast<uint8_t*>(MmMapIoSpace(window, KX7350_REGISTER_WINDOW_SIZE, MmNonCached));
        reset(pdev, RUN, DISABLE, HARD);
        const uint32_t hw_status = kx7350_register_read32(pdev, HwStatus);
        pdev->memory_size = kx7350_hwstatus_memory_mb(hw_status);
        pdev->bar0_size_mb = kx7350_hwstatus_window_mb(hw_status);
        EXPECT_EQ(kx7350_driver_data_structure_init(pdev), 0);
        if (!pdev->cqueue[0].ring_kva) {  // until the set-up creates the command queues itself
            kx7350_cqueue_data_structure_init(pdev);
            MUTEX_ENTER(nullptr, pdev->per_device_mutex);
            EXPECT_EQ(kx7350_cqueue_create(pdev, KX7350_PRIVATE_OPEN), 0);
            MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        }
        pdev->isr_sw_state = 1;
        EXPECT_EQ(PsCreateSystemThread(&pdev->isr_sw_thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       kx7350_isr_sw, pdev),
                  STATUS_SUCCESS);
        for (KDPC& dpc : pdev->dpc) KeInitializeDpc(&dpc, kx7350_isr_dpc, pdev);
        const uint32_t vector = platform::InterruptController::vector_of_line(board(i).interrupt_line());
        EXPECT_EQ(IoConnectInterrupt(&pdev->interrupt_object, kx7350_isr_hw, pdev, &pdev->interrupt_lock, vector, 20,
                                     20, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
        pdev->interrupt_connected = 1;
        reset(pdev, RUN, ENABLE, SOFT);
        pdev->started = 1;
    }

    void down(unsigned i) {
        per_device* pdev = records[i].get();
        reset(pdev, RUN, DISABLE, HARD);
        if (pdev->interrupt_connected) IoDisconnectInterrupt(pdev->interrupt_object);
        pdev->interrupt_connected = 0;
        kx7350_isr_sw_stop(pdev);
        board(i).wait_idle(std::chrono::seconds(10));
        MmUnmapIoSpace(pdev->hw_mapping.register_kva, KX7350_REGISTER_WINDOW_SIZE);
        pdev->hw_mapping.register_kva = nullptr;
        kx7350_driver_data_structure_cleanup(pdev);
        kx7350_cqueue_data_structure_cleanup(pdev);
        pdev->started = 0;
        kx7350_host()->board_table[i] = nullptr;
        // Freed at once: a service thread or DPC still using it would be caught.
        records[i].reset();
    }

    void reset(per_device* pdev, uint32_t run, uint32_t interrupts, uint32_t memory) {
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        kx7350_hw_reset(pdev, KX7350_PRIVATE_OPEN, run, interrupts, memory);
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
    }

    // An open handle's slot, as the open claims it.
    uint32_t open(unsigned i = 0) {
        per_device* pdev = records[i].get();
        for (uint32_t k = 0; k < KX7350_MAX_OPENS; ++k) {
            per_open& po = pdev->per_open[k];
            if (po.in_use) continue;
            po.in_use = 1;
            po.list_prev = po.list_next = &po;
            po.event_count = 0;
            po.queue_space_wait = 0;
            po.interrupt_waiting = 0;
            KeClearEvent(&po.wait_event);
            return k;
        }
        ADD_FAILURE() << "no free open";
        return KX7350_PRIVATE_OPEN;
    }

    // One block of work on the role's queue, as every issuer makes it: reserve, take a slot,
    // write the words, commit, name the event. The payload holds nothing to release.
    uint32_t issue(unsigned i, uint32_t event_class, const std::vector<uint64_t>& words,
                   uint32_t client = KX7350_PRIVATE_OPEN) {
        per_device* pdev = records[i].get();
        per_open* po = kx7350_find_per_open(pdev, client);
        MUTEX_ENTER(po, pdev->per_device_mutex);
        const uint32_t q = pdev->queue_map[event_class];
        uint32_t status = 0xDEAD;
        const auto n = static_cast<uint32_t>(words.size());
        uint64_t* block = kx7350_cqueue_free_space(pdev, client, q, n + 1, &status);
        uint32_t id = KX7350_EVENT_ID_NONE;
        event_table* table = &pdev->event_table[event_class];
        event_slot* slot = block ? kx7350_event_slot_take(table) : nullptr;
        if (slot) {
            slot->payload = {};
            slot->payload.transfer.host_index = 0xFFFF;
            for (uint32_t k = 0; k < n; ++k) block[k] = words[k];
            if (kx7350_cqueue_write(pdev, client, q, block, n, slot) == 0)
                id = kx7350_event_issue(pdev, table, kx7350_event_tag(event_class));
        }
        MUTEX_EXIT(po, pdev->per_device_mutex);
        EXPECT_NE(id, KX7350_EVENT_ID_NONE) << "reservation status " << status;
        return id;
    }

    // Lets held queues go on (see hold_until).
    void release_holds(unsigned i, uint32_t value) { kx7350_register_write32(device(i), Scratch3, value); }

    // A copy of an event's slot, read under its board's mutex.
    event_slot slot(uint32_t event_id) {
        per_device* pdev = kx7350_host()->board_table[kx7350_event_id_board(event_id)];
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
        MUTEX_ENTER(nullptr, host->per_host_mutex);
        unsigned count = 0;
        if (per_open* head = host->sync_sleeper_list) {
            per_open* po = head;
            do {
                ++count;
                po = po->list_next;
            } while (po != head);
        }
        MUTEX_EXIT(nullptr, host->per_host_mutex);
        return count;
    }

    BoardUpOptions options;
    std::vector<std::unique_ptr<per_device>> records;
};

// A client process that issues device-control requests through the dispatcher, each from a
// thread of its own when asked to.
struct Client {
    Client(BoardUpMachine& m, unsigned board, uint32_t open) : m(m), board(board), open(open) {
        process = &m.machine.create_process();
    }

    template <typename Record>
    int request(uint32_t code, Record* record) {
        platform::Process::Scope scope(*process);
        uint32_t address = process->alloc(4096);
        process->write(address, record, sizeof *record);
        int result = kx7350_ioctl_do_the_work(m.device(board), open, address, code);
        process->read(address, record, sizeof *record);
        process->free(address);
        return result;
    }

    BoardUpMachine& m;
    unsigned board;
    uint32_t open;
    platform::Process* process;
};

inline Kx7350_dr_sync sync_record(std::vector<uint32_t> ids, uint32_t mode, int32_t timeout) {
    Kx7350_dr_sync record{};
    record.wait_status = 0xEEEE;
    record.mode = mode;
    record.timeout = timeout;
    record.count = static_cast<int32_t>(ids.size());
    for (size_t i = 0; i < ids.size() && i < KX7350_DR_SYNC_MAX_EVENTS; ++i) record.events[i].event_id = ids[i];
    return record;
}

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
    int result = -1;
    std::thread thread;
};

// The messages of the trace log's lines (header cut off), on a single-processor machine.
inline std::vector<std::string> log_messages(const std::string& log_text) {
    constexpr std::size_t kHeader = 26;
    std::vector<std::string> out;
    for (const std::string& line : log_lines(log_text))
        if (line.size() >= kHeader) out.push_back(line.substr(kHeader));
    return out;
}

inline size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace kx7350_test
