// The command queues of a board started by the machine's Plug and Play start request, with
// clients that open the board as clients do (Process::open). Tests queue blocks of their own
// through the driver's submission routines; the board runs them and the driver's interrupt path
// retires their events and wakes clients that sleep for room.
#pragma once

#include <cstdint>
#include <vector>

#include "board_up_machine.h"
#include "issue_block.h"

namespace kx7350_test {

struct StartedQueues : BoardUpMachine, IssueWords<StartedQueues> {
    explicit StartedQueues(BoardUpOptions options = {}) : BoardUpMachine(options) {}
    // Blocks of the test's own words (issue_words_locked), not BoardUpMachine's event-only issue.
    using IssueWords<StartedQueues>::issue;
    using IssueWords<StartedQueues>::issue_locked;

    per_device* device() { return BoardUpMachine::device(0); }
    cqueue* queue(uint32_t q) { return &device()->cqueue[q]; }
    per_open* po(uint32_t client) { return kx7350_find_per_open(device(), client); }
    // A new client of the board; answers its open's slot.
    uint32_t client() { return open(0); }

    void lock(uint32_t client = KX7350_PRIVATE_OPEN) { MUTEX_ENTER(po(client), device()->per_device_mutex); }
    void unlock(uint32_t client = KX7350_PRIVATE_OPEN) { MUTEX_EXIT(po(client), device()->per_device_mutex); }

    uint32_t reg(uint32_t offset) { return kx7350_register_read32(device(), offset); }
    void set_reg(uint32_t offset, uint32_t value) { kx7350_register_write32(device(), offset, value); }
    bool idle() { return board().wait_idle(std::chrono::seconds(10)); }

    // True once the client's thread sleeps for room: blocked on its open's wait event.
    bool asleep(uint32_t client) { return blocked_on(&po(client)->wait_event); }

    // True once the interrupt path has retired every event of `ids`.
    bool all_retired(const std::vector<uint32_t>& ids) {
        return eventually([&] {
            for (uint32_t id : ids)
                if (!retired(id)) return false;
            return true;
        });
    }
    // Events of a class retired so far (the driver's statistics).
    uint32_t retired_count(uint32_t event_class) {
        lock();
        const uint32_t count = device()->timers.retired_count[event_class];
        unlock();
        return count;
    }
};

}  // namespace kx7350_test
