// The command-queue dump and the register-trace line.
#include "debug/cqueue_dump.h"

#include <cstring>

#include "core/records.h"
#include "debug/command_decoder.h"
#include "debug/debug_log.h"
#include "hwctl/registers.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

constexpr uint32_t kDebugPoolTag = 0x67627844;  // "Dxbg"
constexpr uint32_t kSlotMask = KX7350_EVENT_SLOTS - 1;
constexpr uint32_t kTraceRows = KX7350_REGISTER_TABLE_ROWS - 1;  // the end row is never shown

// The ring words that still hold the calls of the role's pending events.
struct pending_span {
    uint32_t start;
    uint32_t length;
    uint32_t end;
    uint32_t first_id;  // the last finished event (or the first one issued)
    uint32_t last_id;   // the newest event
};

pending_span cqueue_pending_span(const cqueue* cq, const event_table* table) {
    const uint32_t o = table->oldest;
    const uint32_t n = table->next;
    uint32_t b = 0;
    // Nothing pending: the span shows the last event.
    if (o > 0 || cq->wrapped) b = (o == n ? o - 2 : o - 1) & kSlotMask;
    const uint32_t d = (n - 1) & kSlotMask;

    pending_span span{};
    span.start = b > 0 || cq->wrapped ? table->slot[b].ring_end : 0;
    span.end = table->slot[d].ring_end;
    span.first_id = table->slot[b].event_id;
    span.last_id = table->slot[d].event_id;

    uint32_t wraps = 0;
    uint32_t prev = span.start;
    for (uint32_t k = b; k != d; k = (k + 1) & kSlotMask) {
        if (table->slot[k].ring_end < prev) ++wraps;
        prev = table->slot[k].ring_end;
    }
    // A full table (all 256 slots pending, oldest equal to next) looks like an empty one to the
    // walk above; its 256 call pairs cover the ring at least twice, so the whole ring is pending.
    const bool full = o == n && table->slot[n].in_use;
    if (full || wraps > 1 || (wraps == 1 && span.end >= span.start)) {
        span.start = span.end;
        span.length = cq->ring_size;
    } else if (span.end >= span.start) {
        span.length = span.end - span.start;
    } else {
        span.length = cq->ring_mask - span.start + span.end + 1;
    }
    return span;
}

// A line built by appending its parts, each cut to the room left.
struct trace_line {
    char* text;
    uint32_t length;

// The format is always one of the driver's own literals, passed through unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    template <typename... Args>
    void append(const char* format, Args... args) {
        const uint32_t room = KX7350_REGISTER_TRACE_LINE_SIZE - length;
        length += static_cast<uint32_t>(kx7350_format_to_buffer(text + length, room, format, args...));
    }
#pragma GCC diagnostic pop
};

// The names line (once per driver load) and the values line, each handed to the log file as
// one append: they bypass the trace writer and its lock, so they must never be split.
void register_trace_write(const uint64_t* captured) {
    per_host* host = kx7350_host();
    auto* text = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, KX7350_REGISTER_TRACE_LINE_SIZE,
                                                          kDebugPoolTag));
    if (!text) return;
    trace_line line{text, 0};
    // Boards dump under their own mutexes: the flag is claimed so that one names line is written.
    uint32_t unwritten = 0;
    if (__atomic_compare_exchange_n(&host->trace_names_written, &unwritten, 1u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        text[0] = '\0';
        for (uint32_t row = 0; row < kTraceRows; ++row) line.append("%s\t", register_table[row].name);
        line.append("\r\n");
        kx7350_log_write(text);
    }
    line = {text, 0};
    text[0] = '\0';
    for (uint32_t row = 0; row < kTraceRows; ++row) {
        if (captured[row] == KX7350_CAPTURE_MARKER) line.append("----------------\t");
        else line.append("0x%08X%08X\t", static_cast<uint32_t>(captured[row] >> 32), static_cast<uint32_t>(captured[row]));
    }
    line.append("\r\n");
    kx7350_log_write(text);
    ExFreePool(text);
}

}  // namespace

int kx7350_debug_dump_cqueue(per_device* pdev, uint32_t per_open_index, int32_t which) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    uint32_t role = 0;
    uint64_t* captured = nullptr;
    switch (which) {
        case KX7350_DUMP_CQUEUE_LOAD:
        case KX7350_DUMP_CQUEUE_RENDER:
        case KX7350_DUMP_CQUEUE_UNLOAD: {
            static constexpr const char* kHeaders[] = {"Dumping DMA IN queue (%d)\n", "Dumping RENDER queue (%d)\n",
                                                       "Dumping DMA OUT queue (%d)\n"};
            role = static_cast<uint32_t>(which);
            KX7350_LOG_UNMASKED(kHeaders[role], static_cast<int>(pdev->queue_map[role]));
            break;
        }
        case KX7350_DUMP_CQUEUE_REGISTER_TRACE:
            role = KX7350_DUMP_CQUEUE_RENDER;
            // Without its slots the render role is dumped as text instead.
            captured = static_cast<uint64_t*>(ExAllocatePoolWithTag(
                PagedPool, sizeof(uint64_t) * KX7350_REGISTER_TABLE_ROWS, kDebugPoolTag));
            if (captured)
                for (uint32_t row = 0; row < kTraceRows; ++row) captured[row] = KX7350_CAPTURE_MARKER;
            break;
        default:
            KX7350_LOG(LOG_ERROR, "bad queue index %d\n", which);
            KX7350_LOG(LOG_TRACE, "EXIT\n");
            return KX7350_DR_ERR_BAD_ARG;
    }

    const cqueue* cq = &pdev->cqueue[pdev->queue_map[role]];
    const pending_span span = cqueue_pending_span(cq, &pdev->event_table[role]);
    if (!captured) {
        KX7350_LOG_UNMASKED("evaluating event %08X through %08X.\n", span.first_id, span.last_id);
        const uint32_t consumer = kx7350_register_read32(pdev, DmaInConsumer + cq->register_offset) & cq->ring_mask;
        const uint32_t sub_consumer = kx7350_register_read32(pdev, DmaInSubConsumer + cq->register_offset);
        KX7350_LOG_UNMASKED("Cmd start %03Xh, queue consumer %03Xh, cmd end %03Xh, subConsumer %X.\n", span.start,
                            consumer, span.end, sub_consumer);
    }
    kx7350_debug_dump_commands(pdev, per_open_index, cq->cmd_kva, cq->cmd_bus_address,
                               static_cast<int32_t>(cq->cmd_size * 8), cq->ring_kva, 0xFFFFFFFF,
                               static_cast<int32_t>(span.start), static_cast<int32_t>(span.length), cq->ring_mask,
                               captured ? 1 : 0, captured);
    if (captured) {
        register_trace_write(captured);
        ExFreePool(captured);
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return KX7350_DR_OK;
}
