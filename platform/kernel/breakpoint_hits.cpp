// The process-wide record of the kernel debugger's stops.
#include "breakpoint_hits.h"

#include <mutex>
#include <utility>

namespace platform {
namespace {

struct HitRecord {
    std::mutex lock;
    std::vector<BreakpointHit> hits;
};

// Never destroyed: a driver thread may still stop while the process exits.
HitRecord& hit_record() {
    static HitRecord* record = new HitRecord;
    return *record;
}

std::string text_or_empty(const char* text) { return text ? text : ""; }

// A message that ends its line keeps it to itself: a hit describes itself on one line.
std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string BreakpointHit::describe() const {
    std::string text = file + ":" + std::to_string(line) + ": " + message;
    if (!assertion.empty()) text += " [" + assertion + "]";
    return text;
}

void record_breakpoint_hit(const char* assertion, const char* file, uint32_t line, const char* message) {
    BreakpointHit hit{text_or_empty(assertion), text_or_empty(file), line, without_line_end(text_or_empty(message))};
    HitRecord& record = hit_record();
    std::lock_guard guard(record.lock);
    record.hits.push_back(std::move(hit));
}

std::vector<BreakpointHit> take_breakpoint_hits() {
    HitRecord& record = hit_record();
    std::lock_guard guard(record.lock);
    return std::exchange(record.hits, {});
}

}  // namespace platform
