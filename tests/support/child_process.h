// Tests whose fault could take the whole program down (a crash of the machine, a use of freed
// memory the sanitizer reports, a wait that never ends) run their scenario in a child process of
// their own, as a death test: the fault then fails the one test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kx7350_test {

// Runs `scenario` in a child process; the test passes when the child ends with 0. A scenario that
// returns ends it with 1 when one of its checks failed (the failures print in the child's output),
// with 0 otherwise; a scenario may also end it itself (end_child).
template <typename Scenario>
void in_child_process(Scenario scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            scenario();
            std::fflush(stdout);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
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
