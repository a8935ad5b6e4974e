// The trace log: line format, mask filtering, line ends, the debugger twin, concurrency.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "core/records.h"
#include "core_machine.h"

using kx7350_test::CoreMachine;
using kx7350_test::log_lines;

// Puts every log site in this file into one module, except module_15_site; the TraceMask cases
// treat it as module 3, whose level bits are bits 12 to 15 of the mask.
KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

namespace {

// The 20-character line stamp: two-digit year, month, day, hour, minute, second and hundredths.
const std::regex kStamp(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d\.\d\d)");

// The macro reads pdev and per_open_index from the enclosing scope, so these parameters carry the
// header's board and open; the header names the routine trace_site.
void trace_site(per_device* pdev, uint32_t per_open_index, uint32_t level, const char* message) {
    KX7350_LOG(level, "%s", message);
}

// The ISR form writes to the debugger, not to the log file (see TraceDebugger).
void isr_site(per_device* pdev, uint32_t per_open_index, const char* message) {
    KX7350_ISR_LOG(LOG_TRACE, "%s", message);
}

// No pdev or per_open_index is in scope here, so the header falls back to " --99".
void no_context_site(uint32_t level) { KX7350_LOG(level, "value %d\n", 5); }

void module_15_site(uint32_t level) {
    // A module declared inside the function overrides the file's module for this site alone.
    KX7350_TRACE_MODULE(KX7350_MODULE_CLEANUP);
    KX7350_LOG(level, "m15\n");
}

// The text after the 20-character stamp, with the stamp checked.
std::string without_stamp(const std::string& line) {
    EXPECT_GE(line.size(), 20u) << line;
    // Returning early keeps the substr(20) below from throwing on a line shorter than the stamp.
    if (line.size() < 20) return {};
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kStamp)) << line;
    return line.substr(20);
}

}  // namespace

struct HeaderCase {
    uint32_t processors;
    // The board is still created, with number 0, but nullptr is passed as per_device.
    int board;  // -1: no per_device
    uint32_t open;
    uint32_t level;
    std::string expected;  // after the stamp; "P" stands for the processor digit
};

// The cases trace the header: board digit, open in two columns (12 prints "12", 7 prints " 7",
// KX7350_PRIVATE_OPEN prints "99"), ",P" only with two processors, "ERROR: " for LOG_ERROR, and no
// routine name at LOG_ALWAYS.
TEST(TraceLine, HeaderFieldsByteForByte) {
    const HeaderCase cases[] = {
        {2, 3, 12, LOG_ERROR, "  312,P ERROR: trace_site value 5\r\n"},
        {1, 3, 7, LOG_ERROR, "  3 7 ERROR: trace_site value 5\r\n"},
        {1, -1, 7, LOG_INFO, " -- 7 trace_site value 5\r\n"},
        {1, 0, KX7350_PRIVATE_OPEN, LOG_DETAIL, "  099 trace_site value 5\r\n"},
        {2, 5, 0, LOG_ALWAYS, "  5 0,P value 5\r\n"},
    };
    for (const HeaderCase& c : cases) {
        platform::MachineConfig config;
        config.processor_count = c.processors;
        CoreMachine m(config);
        auto board = kx7350_test::zeroed_board(c.board < 0 ? 0 : static_cast<uint32_t>(c.board));
        trace_site(c.board < 0 ? nullptr : board.get(), c.open, c.level, "value 5\n");

        std::string expected = c.expected;
        std::size_t p = expected.find(",P");
        // The machine decides which processor the test thread runs on, so the digit is filled in
        // from the current one.
        if (p != std::string::npos) expected[p + 1] = static_cast<char>('0' + KeGetCurrentProcessorNumber());
        EXPECT_EQ(without_stamp(m.log()), expected) << c.expected;
    }
}

TEST(TraceLine, RoutineWithoutBoardOrOpenPrintsDashesAnd99) {
    CoreMachine m;
    no_context_site(LOG_INFO);
    EXPECT_EQ(without_stamp(m.log()), " --99 no_context_site value 5\r\n");
}

TEST(TraceLine, StampIsTheLocalTime) {
    CoreMachine m;
    // Read from the clock the kernel's system time comes from: a coarser one may still show the
    // previous second when the stamp already shows the next.
    time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    no_context_site(LOG_INFO);
    time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The first 17 stamp characters end at the seconds and drop the hundredths.
    std::string stamp = m.log().substr(0, 17);  // to the second
    std::set<std::string> allowed;
    // The call can cross a second boundary, so any second from before to after is accepted.
    for (time_t t = before; t <= after; ++t) {
        struct tm local {};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%y/%m/%d-%H:%M:%S", &local);
        allowed.insert(text);
    }
    EXPECT_TRUE(allowed.count(stamp)) << stamp;
}

// Only "ENTER\n" gains a "\r"; a lone "\n", the one-character "x\n", an existing "\r\n", an inner
// "\n" and an unterminated message are written exactly as given.
TEST(TraceLine, OnlyABareFinalLineFeedBecomesCrLf) {
    struct Case {
        const char* message;
        const char* written;
    } cases[] = {
        {"ENTER\n", "ENTER\r\n"},
        {"done\r\n", "done\r\n"},
        {"\n", "\n"},
        {"x\n", "x\n"},
        {"no line end", "no line end"},
        {"a\nb", "a\nb"},
    };
    for (const Case& c : cases) {
        CoreMachine m;
        trace_site(nullptr, 1, LOG_INFO, c.message);
        EXPECT_EQ(without_stamp(m.log()), std::string(" -- 1 trace_site ") + c.written) << c.message;
    }
}

TEST(TraceLine, LongMessageIsCutInsideTheLineBufferAndKeepsItsLineEnd) {
    CoreMachine m;
    per_device* pdev = nullptr;
    // Read by KX7350_LOG from scope; pdev stays null, so the header shows "--".
    uint32_t per_open_index = 4;
    std::string long_text(400, 'x');
    KX7350_LOG(LOG_INFO, "%s\n", long_text.c_str());
    std::string text = m.log();
    // The 400 characters exceed the line buffer: the line is cut to fit, and the cut falls before
    // the line end, so "x\r\n" still closes it.
    EXPECT_LE(text.size(), KX7350_LOG_LINE_SIZE - 1);
    EXPECT_EQ(text.substr(text.size() - 3), "x\r\n");
    (void)pdev;
}

// Module n owns mask bits 4n to 4n+3. For example, LOG_TRACE<<12 passes only module 3's trace
// level, and bit 63 passes only module 15's LOG_DETAIL. Mask 0 blocks LOG_ERROR, but LOG_ALWAYS is
// written under any mask.
TEST(TraceMask, LevelBitsPerModuleDecide) {
    struct Case {
        uint64_t mask;
        uint32_t level;
        bool module_15;  // else module 3
        bool written;
    } cases[] = {
        {uint64_t{LOG_TRACE} << 12, LOG_TRACE, false, true},
        {uint64_t{LOG_TRACE} << 12, LOG_INFO, false, false},
        {uint64_t{LOG_TRACE} << 12, LOG_ERROR, false, false},
        {uint64_t{LOG_TRACE} << 12, LOG_TRACE, true, false},
        {uint64_t{1} << 63, LOG_DETAIL, true, true},
        {uint64_t{1} << 63, LOG_INFO, true, false},
        {~(uint64_t{1} << 63), LOG_DETAIL, true, false},
        {0, LOG_ERROR, false, false},
        {0, LOG_ALWAYS, false, true},
        {0, LOG_ALWAYS, true, true},
    };
    for (const auto& c : cases) {
        CoreMachine m;
        // Set after CoreMachine is built, because the loaded driver starts with every bit set.
        kx7350_log_mask_set(c.mask);
        if (c.module_15)
            module_15_site(c.level);
        else
            trace_site(nullptr, 0, c.level, "line\n");
        EXPECT_EQ(!m.log().empty(), c.written) << std::hex << c.mask << " level " << std::dec << c.level
                                               << (c.module_15 ? " module 15" : " module 3");
    }
}

TEST(TraceMask, LoadedDriverTracesEverything) {
    CoreMachine m;
    EXPECT_EQ(kx7350_log_mask(), ~uint64_t{0});
}

// Event lines are gated by module 10's detail bit (bit 40), not by this file's module. The routine
// name in the header is gtest's TestBody.
TEST(TraceEventLines, TestedAgainstTheSyncModulesDetailBit) {
    CoreMachine m;
    per_device* pdev = nullptr;
    uint32_t per_open_index = 2;
    kx7350_log_mask_set(~(uint64_t{LOG_DETAIL} << 40));  // everything but module 10 detail
    KX7350_EVENT_LOG("Started event 0x%08X\n", 0x12u);
    EXPECT_EQ(m.log(), "");
    kx7350_log_mask_set(uint64_t{LOG_DETAIL} << 40);
    KX7350_EVENT_LOG("Started event 0x%08X\n", 0x12u);
    EXPECT_NE(m.log().find(" 2 TestBody Started event 0x00000012\r\n"), std::string::npos);
    (void)pdev;
}

TEST(TraceFile, RemovedFileIsCreatedAgainByTheNextLine) {
    CoreMachine m;
    trace_site(nullptr, 0, LOG_INFO, "first\n");
    // Deleting the file between two lines checks that the next write creates it again and holds
    // only the later line.
    std::filesystem::remove(m.machine.host_path(kx7350_test::kLogFile));
    trace_site(nullptr, 0, LOG_INFO, "second\n");
    auto lines = log_lines(m.log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("second"), std::string::npos);
}

// A line before kx7350_per_host_lock_init is dropped, while one after kx7350_per_host_lock_cleanup
// is still written, so logging keeps working through unload.
TEST(TraceFile, NoLineBeforeTheLockIsSetUpAndLinesAfterItsRelease) {
    platform::Machine machine(platform::MachineConfig{});
    platform::Machine::KernelThread thread(machine);
    kx7350_log_file_name_default();
    trace_site(nullptr, 0, LOG_INFO, "too early\n");
    EXPECT_EQ(machine.read_file(kx7350_test::kLogFile), "");
    kx7350_per_host_lock_init();
    kx7350_per_host_lock_cleanup();
    trace_site(nullptr, 0, LOG_INFO, "unloading\n");
    EXPECT_NE(machine.read_file(kx7350_test::kLogFile).find("unloading\r\n"), std::string::npos);
}

// Lines that several threads write at once through `write_lines` (thread number, line count)
// come out whole and all of them: each thread's lines carry its open index as their own number.
template <typename WriteLines, typename ReadLines>
void expect_whole_lines_from_many_threads(CoreMachine& m, WriteLines write_lines, ReadLines read_lines,
                                          int lines_per_thread) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&m, t, &write_lines, lines_per_thread] {
            // Each host thread must register as a kernel thread of the machine before it can log.
            platform::Machine::KernelThread kernel_thread(m.machine);
            write_lines(t, lines_per_thread);
        });
    for (auto& thread : threads) thread.join();

    std::set<std::string> seen;
    // The \1 back-reference ties the open index in the header to the thread number in the text.
    // The routine name is the lambda's operator(). A line torn by another thread fails the match.
    const std::regex line(R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d\.\d\d -- (\d) operator\(\) (thread \1 line \d+))");
    for (const std::string& text : read_lines()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        seen.insert(match[2]);
    }
    // Distinct texts equal to the total show that no line was lost or merged.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * lines_per_thread));
}

TEST(TraceFile, LinesOfManyThreadsStayWhole) {
    CoreMachine m;
    expect_whole_lines_from_many_threads(
        m,
        [](int t, int lines) {
            per_device* pdev = nullptr;
            uint32_t per_open_index = static_cast<uint32_t>(t);
            for (int i = 0; i < lines; ++i) KX7350_LOG(LOG_INFO, "thread %d line %d\n", t, i);
            (void)pdev;
            (void)per_open_index;
        },
        [&m] { return log_lines(m.log()); }, 100);
}

TEST(TraceDebugger, TwinLinesGoToTheDebuggerWithTheSameHeader) {
    platform::MachineConfig config;
    config.processor_count = 2;
    CoreMachine m(config);
    auto board = kx7350_test::zeroed_board(6);
    // Board 6 with the private open prints "699", plus the processor digit because there are two
    // processors. The '%' reaches the output intact because the message goes through "%s".
    isr_site(board.get(), KX7350_PRIVATE_OPEN, "ENTER 100%\n");
    EXPECT_EQ(m.log(), "");
    auto lines = m.machine.debugger_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = std::string("  699,") + static_cast<char>('0' + KeGetCurrentProcessorNumber()) +
                           " isr_site ENTER 100%";
    // Debugger lines carry the same header as file lines but no "\r\n".
    EXPECT_EQ(without_stamp(lines[0]), expected);
}

TEST(TraceDebugger, ConcurrentTwinLinesDoNotShareABuffer) {
    CoreMachine m;
    expect_whole_lines_from_many_threads(
        m,
        [](int t, int lines) {
            per_device* pdev = nullptr;
            uint32_t per_open_index = static_cast<uint32_t>(t);
            for (int i = 0; i < lines; ++i) KX7350_ISR_LOG(LOG_DETAIL, "thread %d line %d\n", t, i);
            (void)pdev;
            (void)per_open_index;
        },
        [&m] { return m.machine.debugger_lines(); }, 200);
}

TEST(TraceFormat, ToBufferNeverWritesPastItsSize) {
    CoreMachine m;
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // With size 8, only 7 characters and the terminator fit. The return value counts the
    // characters written (7), not the 10 the format would produce, and bytes from index 8 onward
    // keep their '#'.
    int written = kx7350_format_to_buffer(buffer, 8, "%s", "0123456789");
    EXPECT_EQ(written, 7);
    EXPECT_STREQ(buffer, "0123456");
    for (std::size_t i = 8; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#');
    EXPECT_EQ(kx7350_format_to_buffer(buffer, 16, "%d-%d", 1, 2), 3);
    EXPECT_STREQ(buffer, "1-2");
}
