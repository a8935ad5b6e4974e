// What the command-queue suites share beyond board_up_machine.h: readers of the trace log and
// the offsets of a queue's registers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../core/core_machine.h"
#include "board_up_machine.h"
#include "core/trace.h"
#include "hwctl/registers.h"

namespace kx7350_test {

// The driver's lock and trace macros, used straight from the suites, trace as the queues do.
KX7350_TRACE_MODULE(KX7350_MODULE_CQUEUE);

// Trace mask bits of the command-queue module.
constexpr uint64_t cqueue_trace(uint32_t levels) {
    return uint64_t{levels} << (4 * KX7350_MODULE_CQUEUE);
}
// The error lines of the resets, among them the report that opens every full reset.
constexpr uint64_t reset_trace() {
    return uint64_t{LOG_ERROR} << (4 * KX7350_MODULE_PCI);
}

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
        if (line.find(text) != std::string::npos &&
            (!error || line.find("ERROR: ") != std::string::npos))
            return true;
    return false;
}

// Offsets of a queue's registers. The log's messages and the command words come with
// board_up_machine.h.
constexpr uint32_t scratch_register(uint32_t q) {
    return DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q;
}
constexpr uint32_t consumer_register(uint32_t q) {
    return DmaInConsumer + KX7350_QUEUE_REGISTER_STRIDE * q;
}
constexpr uint32_t producer_register(uint32_t q) {
    return DmaInProducer + KX7350_QUEUE_REGISTER_STRIDE * q;
}

}  // namespace kx7350_test
