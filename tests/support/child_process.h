// Tests whose fault could take the whole program down (a crash of the machine, a use of freed
// memory the sanitizer reports, a wait that never ends) run their scenario in a child process of
// their own, as a death test: the fault then fails the one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/breakpoint_hits.h"

namespace kx7350_test {

// In the child, a failed check also goes to its standard error, which the parent shows when the
// child ends as it should not.
struct ChildFailuresToStderr : ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed())
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                         result.message());
    }
};

// Runs `scenario` in a child process; the test passes when the child ends with 0. A scenario that
// returns ends it with 1 when one of its checks failed or a lock rule was broken (both print in
// the child's output), with 0 otherwise; a scenario may also end it itself (end_child).
template <typename Scenario>
void in_child_process(Scenario scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::UnitTest::GetInstance()->listeners().Append(new ChildFailuresToStderr);
            scenario();
            std::fflush(stdout);
            // The child ends without the listener's look at the breaches of lock rules it recorded.
            const bool stopped = kx7350_test::report_breakpoint_hits();
            std::_Exit(::testing::Test::HasFailure() || stopped ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Ends the child process with `code`, saying why.
[[noreturn]] inline void end_child(int code, const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace kx7350_test
