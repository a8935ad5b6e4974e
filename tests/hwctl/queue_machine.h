// A machine without a board and a board record whose command queues are created the way board
// start makes them: locks, opens, event tables, queue records and the host block. The register
// window is a plain page of test memory that the test reads and writes as the board would, for
// the suites that set the board's counters to values a running board would take long to reach.
// Suites that run work on a board use a started one (started_queues.h).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../core/core_machine.h"
#include "../core/waits.h"
#include "issue_block.h"
#include "core/open_close.h"
#include "core/records.h"
#include "dma/dma_events.h"
#include "hwctl/cqueue.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/event_table_init.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "platform/board/board_model.h"
#include "platform/kernel/hal.h"
#include "render/render_events.h"

namespace kx7350_test {

KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

// Trace mask bits of the command-queue module.
constexpr uint64_t cqueue_trace(uint32_t levels) { return uint64_t{levels} << (4 * KX7350_MODULE_CQUEUE); }
// The error lines of the resets, among them the report that opens every full reset.
constexpr uint64_t reset_trace() { return uint64_t{LOG_ERROR} << (4 * KX7350_MODULE_PCI); }

// The full resets (not quiet) the log shows, each as the open field of its report line.
inline std::vector<std::string> full_resets(const std::string& log_text) {
    constexpr std::size_t kOpenField = 23;
    std::vector<std::string> opens;
    for (const std::string& line : log_lines(log_text))
        if (line.find("ERROR: kx7350_big_reset HWStatus = ") != std::string::npos)
            opens.push_back(line.substr(kOpenField, 2));
    return opens;
}

// True when a line of the log carries `text`; with `error`, an error line ("ERROR: " before the
// routine's name).
inline bool has_message(const std::string& log_text, const std::string& text, bool error = false) {
    for (const std::string& line : log_lines(log_text))
        if (line.find(text) != std::string::npos && (!error || line.find("ERROR: ") != std::string::npos)) return true;
    return false;
}

struct QueueMachineOptions {
    uint8_t pci_revision = 2;   // the revision the driver works with
    double stall_scale = 1.0;   // real time of a busy stall per requested time
    uint32_t timeout_ms = 3000; // wait bound of every queue
};

inline platform::MachineConfig queue_machine_config(const QueueMachineOptions& options) {
    platform::MachineConfig config;
    config.stall_scale = options.stall_scale;
    return config;
}

struct QueueMachine : CoreMachine, IssueWords<QueueMachine> {
    explicit QueueMachine(QueueMachineOptions options = {})
        : CoreMachine(queue_machine_config(options)), options(options), board_record(zeroed_board(0)) {
        per_device* pdev = board_record.get();
        kx7350_per_device_lock_init(pdev);
        kx7350_per_open_lock_init(pdev);
        kx7350_open_data_structure_init(pdev);
        for (per_open& po : pdev->per_open) po.list_prev = po.list_next = &po;
        kx7350_host()->board_table[0] = pdev;
        for (uint32_t& t : kx7350_host()->timeout) t = options.timeout_ms;
        pdev->pci_revision = options.pci_revision;
        pdev->early_revision = options.pci_revision < 2;
        registers.fill(0);
        registers[QueueControl / 4] = KX7350_QUEUE_CONTROL_ALL_RESET;
        pdev->hw_mapping.register_kva = reinterpret_cast<uint8_t*>(registers.data());
        for (event_table& table : pdev->event_table) kx7350_event_table_init(&table);
        kx7350_cqueue_data_structure_init(pdev);
        lock();
        create_status = kx7350_cqueue_create(pdev, KX7350_PRIVATE_OPEN);
        unlock();
    }

    ~QueueMachine() {
        kx7350_cqueue_data_structure_cleanup(board_record.get());
        kx7350_host()->board_table[0] = nullptr;
    }

    per_device* device() { return board_record.get(); }
    cqueue* queue(uint32_t q) { return &board_record->cqueue[q]; }
    per_open* po(uint32_t client) { return kx7350_find_per_open(device(), client); }

    void lock(uint32_t client = KX7350_PRIVATE_OPEN) { MUTEX_ENTER(po(client), board_record->per_device_mutex); }
    void unlock(uint32_t client = KX7350_PRIVATE_OPEN) { MUTEX_EXIT(po(client), board_record->per_device_mutex); }

    uint32_t reg(uint32_t offset) { return kx7350_register_read32(device(), offset); }
    void set_reg(uint32_t offset, uint32_t value) { kx7350_register_write32(device(), offset, value); }

    // True once the client's thread sleeps for room: blocked on its open's wait event.
    bool asleep(uint32_t client) { return blocked_on(&po(client)->wait_event); }

    // Retires the done events of a class with the driver's retirement routine of that class
    // (the one the interrupt path calls); answers how many retired.
    uint32_t retire(uint32_t event_class) {
        lock();
        per_device* pdev = board_record.get();
        const uint32_t before = pdev->timers.retired_count[event_class];
        if (event_class == kx7350_event_class(KX7350_EVENT_ID_RENDER_TAG))
            kx7350_render_update_events(pdev, KX7350_PRIVATE_OPEN, 0);
        else
            kx7350_DMA_update_events(pdev, KX7350_PRIVATE_OPEN, 0, kx7350_event_tag(event_class));
        const uint32_t retired = pdev->timers.retired_count[event_class] - before;
        unlock();
        return retired;
    }

    const event_slot& slot_of(uint32_t event_id) {
        return board_record->event_table[kx7350_event_class(event_id)].slot[kx7350_event_id_slot(event_id)];
    }

    QueueMachineOptions options;
    std::unique_ptr<per_device> board_record;
    alignas(4096) std::array<uint32_t, KX7350_REGISTER_WINDOW_SIZE / 4> registers{};
    int create_status = -1;
};

// Command words of the tests.
constexpr uint64_t incr_word(uint32_t reg, uint32_t amount) {
    return uint64_t{KX7350_CMD_INCR_REG} << 60 | uint64_t{amount} << 12 | reg;
}
constexpr uint64_t sync_word(uint32_t reg, uint32_t cmp, uint32_t value) {
    return uint64_t{KX7350_CMD_SYNC_REG} << 60 | uint64_t{value} << 16 | uint64_t{cmp} << 12 | reg;
}
constexpr uint32_t scratch_register(uint32_t q) { return DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q; }
constexpr uint32_t consumer_register(uint32_t q) { return DmaInConsumer + KX7350_QUEUE_REGISTER_STRIDE * q; }
constexpr uint32_t producer_register(uint32_t q) { return DmaInProducer + KX7350_QUEUE_REGISTER_STRIDE * q; }

// The messages of the trace log's lines (header cut off), on a single-processor machine.
inline std::vector<std::string> messages(const std::string& log_text) {
    constexpr std::size_t kHeader = 26;
    std::vector<std::string> out;
    for (const std::string& line : log_lines(log_text))
        if (line.size() >= kHeader) out.push_back(line.substr(kHeader));
    return out;
}

}  // namespace kx7350_test
