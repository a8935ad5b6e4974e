// Queuing one block of work with an event the way every issuer does it: reserve, take a slot,
// write the words, commit, name the event. For suites that need work on a queue that no client
// request of theirs queues. The payload holds nothing to release.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/locks.h"
#include "core/records.h"
#include "hwctl/cqueue_space.h"
#include "hwctl/events.h"
#include "hwctl/registers.h"

namespace kx7350_test {

// Command words of the tests' own blocks.
constexpr uint64_t sync_reg_word(uint32_t reg, uint32_t cmp, uint32_t value) {
    return uint64_t{KX7350_CMD_SYNC_REG} << 60 | uint64_t{value} << 16 | uint64_t{cmp} << 12 | reg;
}
constexpr uint64_t incr_reg_word(uint32_t reg, uint32_t amount) {
    return uint64_t{KX7350_CMD_INCR_REG} << 60 | uint64_t{amount} << 12 | reg;
}
// Holds a queue until the test raises Scratch3 to `value` (a register the board model lets a
// queue wait on).
constexpr uint64_t hold_until(uint32_t value) { return sync_reg_word(Scratch3, KX7350_SYNC_GE, value); }

namespace issue_block_trace {
KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);
}

// Answers the event identifier, KX7350_EVENT_ID_NONE when the block could not be queued; the
// reservation's status goes to `status` when asked for.
inline uint32_t issue_block(per_device* pdev, uint32_t open, uint32_t event_class,
                            const std::vector<uint64_t>& words, uint32_t* status = nullptr) {
    using issue_block_trace::kx7350_trace_shift;
    per_open* po = kx7350_find_per_open(pdev, open);
    MUTEX_ENTER(po, pdev->per_device_mutex);
    const uint32_t q = pdev->queue_map[event_class];
    uint32_t reserve_status = 0;
    const auto n = static_cast<uint32_t>(words.size());
    uint64_t* block = kx7350_cqueue_free_space(pdev, open, q, n + 1, &reserve_status);
    uint32_t id = KX7350_EVENT_ID_NONE;
    event_table* table = &pdev->event_table[event_class];
    event_slot* slot = block ? kx7350_event_slot_take(table) : nullptr;
    if (slot) {
        slot->payload = {};
        slot->payload.transfer.host_index = 0xFFFF;
        for (uint32_t k = 0; k < n; ++k) block[k] = words[k];
        if (kx7350_cqueue_write(pdev, open, q, block, n, slot) == 0)
            id = kx7350_event_issue(pdev, table, kx7350_event_tag(event_class));
    }
    MUTEX_EXIT(po, pdev->per_device_mutex);
    if (status) *status = reserve_status;
    return id;
}

// One block of `words` on the class's queue with the board mutex held, as every issuer makes it:
// reserve (`reserve` slots when given, else the words and the event's), take a slot of the
// class's table when the block completes an event, write the words, commit, name the event.
struct Issued {
    uint32_t status;
    uint32_t event_id;  // KX7350_EVENT_ID_NONE without an event
    uint64_t* block;
};
inline Issued issue_words_locked(per_device* pdev, uint32_t event_class, const std::vector<uint64_t>& words,
                                 bool with_event, uint32_t client, uint32_t reserve = 0) {
    const uint32_t q = pdev->queue_map[event_class];
    const auto n = static_cast<uint32_t>(words.size());
    uint32_t status = 0xDEAD;
    const uint32_t count = reserve ? reserve : n + (with_event ? 1 : 0);
    uint64_t* block = kx7350_cqueue_free_space(pdev, client, q, count, &status);
    if (!block) return {status, KX7350_EVENT_ID_NONE, nullptr};
    event_slot* slot = nullptr;
    event_table* table = &pdev->event_table[event_class];
    if (with_event) {
        slot = kx7350_event_slot_take(table);
        if (!slot) return {KX7350_DR_ERR_NO_ROOM, KX7350_EVENT_ID_NONE, nullptr};
        // The event holds nothing that its retirement would release.
        std::memset(&slot->payload, 0, sizeof slot->payload);
        if (event_class != 1) slot->payload.transfer.host_index = 0xFFFF;
    }
    for (uint32_t i = 0; i < n; ++i) block[i] = words[i];
    status = static_cast<uint32_t>(kx7350_cqueue_write(pdev, client, q, block, n, slot));
    if (status != KX7350_DR_OK || !with_event) return {status, KX7350_EVENT_ID_NONE, block};
    return {status, kx7350_event_issue(pdev, table, kx7350_event_tag(event_class)), block};
}

// The issue calls of a fixture with device(), lock(client) and unlock(client): one block under the
// board mutex, or with it already held.
template <typename Fixture>
struct IssueWords {
    Issued issue(uint32_t event_class, const std::vector<uint64_t>& words, bool with_event = true,
                 uint32_t client = KX7350_PRIVATE_OPEN, uint32_t reserve = 0) {
        Fixture& self = static_cast<Fixture&>(*this);
        self.lock(client);
        Issued issued = issue_locked(event_class, words, with_event, client, reserve);
        self.unlock(client);
        return issued;
    }
    Issued issue_locked(uint32_t event_class, const std::vector<uint64_t>& words, bool with_event,
                        uint32_t client, uint32_t reserve = 0) {
        return issue_words_locked(static_cast<Fixture&>(*this).device(), event_class, words, with_event, client,
                                  reserve);
    }
};

}  // namespace kx7350_test
