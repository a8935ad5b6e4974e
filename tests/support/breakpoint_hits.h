// For tests that break a lock rule on purpose: the kernel debugger stops the driver asks for in
// the scope are expected, and no longer fail the test (tests/support/test_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel/breakpoint_hits.h"

namespace kx7350_test {

// Expects exactly the stops with these messages, in this order, between its construction and
// its end. Stops recorded before the scope stay recorded, for the test to fail on.
class ExpectBreakpointHits {
public:
    explicit ExpectBreakpointHits(std::vector<std::string> messages)
        : expected_(std::move(messages)), before_(platform::take_breakpoint_hits()) {}
    ExpectBreakpointHits(const ExpectBreakpointHits&) = delete;
    ExpectBreakpointHits& operator=(const ExpectBreakpointHits&) = delete;

    ~ExpectBreakpointHits() {
        std::vector<std::string> messages;
        for (const platform::BreakpointHit& hit : platform::take_breakpoint_hits()) messages.push_back(hit.message);
        EXPECT_EQ(messages, expected_) << "kernel debugger stops in the scope";
        for (const platform::BreakpointHit& hit : before_)
            platform::record_breakpoint_hit(hit.assertion.c_str(), hit.file.c_str(), hit.line, hit.message.c_str());
    }

private:
    std::vector<std::string> expected_;
    std::vector<platform::BreakpointHit> before_;
};

// For a test's child process (EXPECT_EXIT), which ends with std::_Exit before the listener
// looks: prints every stop recorded in it and answers whether there was one, for the child to
// end as failed.
inline bool report_breakpoint_hits() {
    const std::vector<platform::BreakpointHit> hits = platform::take_breakpoint_hits();
    for (const platform::BreakpointHit& hit : hits)
        std::fprintf(stderr, "the kernel debugger was asked to stop at %s\n", hit.describe().c_str());
    std::fflush(stderr);
    return !hits.empty();
}

}  // namespace kx7350_test
