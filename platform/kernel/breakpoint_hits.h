// The stops of the kernel debugger that a checked build's assertions ask for (RtlAssert). The
// stand-in has no debugger: each stop is recorded here, for the whole process, whichever machine
// and thread made it, and the caller goes on. Test programs fail the test during which one was
// recorded (tests/support/test_main.cpp); the fuzzer ends its run on one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct BreakpointHit {
    std::string assertion;  // the condition that failed
    std::string file;
    uint32_t line = 0;
    std::string message;

    // "file:line: message [assertion]", one line.
    std::string describe() const;
};

void record_breakpoint_hit(const char* assertion, const char* file, uint32_t line, const char* message);
// The hits recorded since the last call, oldest first; the record is left empty.
std::vector<BreakpointHit> take_breakpoint_hits();

}  // namespace platform
