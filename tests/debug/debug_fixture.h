// A machine with the driver loaded and its boards started by the Plug and Play manager, a client
// with a handle, and work queued the way the driver's issuers queue it: reserve room, take an
// event slot, write the block, commit, name the event (all the driver's own routines).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../hwctl/issue_block.h"
#include "../shell/shell_fixture.h"
#include "core/open_close.h"
#include "core/records.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"
#include "tests/support/work.h"

namespace debug_test {

using namespace shell_test;

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

using kx7350_test::hold_until;

class DebugTest : public ShellTest {
protected:
    void boot_with(unsigned boards, std::map<std::string, platform::RegistryValue> parameters = {},
                   uint32_t processor_mhz = 0) {
        MachineConfig config;
        config.parameters = std::move(parameters);
        config.processor_mhz = processor_mhz;
        boot(boards, std::move(config));
        handle = open_board(0);
        ASSERT_TRUE(handle.valid());
    }

    per_device* board0() { return board_record(0); }

    // The per-open index of the client's first handle on board 0. A close frees its slot after
    // letting its mutexes go, so the flag is read atomically, as the driver reads it.
    uint32_t client_index() {
        per_device* pdev = board0();
        for (uint32_t k = 0; k < KX7350_MAX_OPENS; ++k)
            if (kx7350_slot_in_use(&pdev->per_open[k])) return k;
        return KX7350_PRIVATE_OPEN;
    }

    // One block with an event on the role's queue, issued for `open` from the client's thread.
    // Answers the event identifier, KX7350_EVENT_ID_NONE when it could not be queued.
    uint32_t issue(uint32_t event_class, const std::vector<uint64_t>& words, uint32_t open, uint32_t* status = nullptr) {
        platform::Process::Scope scope(*client);
        return kx7350_test::issue_block(board0(), open, event_class, words, status);
    }

    // A copy of an event's slot, read under the board's mutex (retirement writes it).
    event_slot slot_of(uint32_t event_id) {
        platform::Process::Scope scope(*client);
        per_device* pdev = board0();
        MUTEX_ENTER(nullptr, pdev->per_device_mutex);
        const event_slot copy = pdev->event_table[kx7350_event_class(event_id)].slot[kx7350_event_id_slot(event_id)];
        MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        return copy;
    }

    // The log's messages (the header cut off; single-processor machine).
    std::vector<std::string> messages() const { return kx7350_test::log_messages(log()); }

    Handle handle;
};

using kx7350_test::first_index;

}  // namespace debug_test
