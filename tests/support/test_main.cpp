// The main of every test program: GoogleTest's own, plus a listener that fails each test during
// which the driver asked the kernel debugger to stop (a lock-rule breach: the driver writes its
// error line and goes on, as a checked build does once the debugger lets it), naming where.
// Hits recorded between tests (a suite's set-up, a straggling thread of the test before) fail the
// next test to end; hits after the last one fail the program.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/kernel/breakpoint_hits.h"

namespace {

class BreakpointListener : public testing::EmptyTestEventListener {
    // GoogleTest tells the listeners of a test's end in the reverse of their order, so this one
    // runs before the result printer, while the test still takes failures.
    void OnTestEnd(const testing::TestInfo&) override {
        for (const platform::BreakpointHit& hit : platform::take_breakpoint_hits())
            ADD_FAILURE_AT(hit.file.c_str(), static_cast<int>(hit.line))
                << "the kernel debugger was asked to stop here: " << hit.message << " [" << hit.assertion << "]";
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new BreakpointListener);
    int result = RUN_ALL_TESTS();
    for (const platform::BreakpointHit& hit : platform::take_breakpoint_hits()) {
        std::fprintf(stderr, "after the last test, the kernel debugger was asked to stop at %s\n", hit.describe().c_str());
        result = 1;
    }
    return result;
}
