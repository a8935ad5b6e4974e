// The start banner: software and hardware lines, and the pairing of a dual board's halves.
#include <gtest/gtest.h>

#include <regex>

#include "init_machine.h"

using kx7350_test::BoardValues;
using kx7350_test::InitMachine;
using kx7350_test::log_lines;

namespace {

// Every expected line is this stamp followed by a rest pattern, and regex_match must cover the
// whole line.
constexpr const char* kStamp = R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d\.\d\d)";
// The build's time and date as the compiler gives them: "hh:mm:ss Mmm dd yyyy", day blank-padded.
constexpr const char* kBuilt = R"(\d\d:\d\d:\d\d [A-Z][a-z]{2} [ \d]\d \d{4})";

// Backslash-escapes each regex metacharacter ($& is the matched character), so a literal such as
// "KX7350D (a)" matches itself.
std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A whole line: the stamp, then `rest` (already a pattern).
::testing::AssertionResult line_matches(const std::string& line, const std::string& rest) {
    // The pattern is rebuilt on each call, and a failure reports both the line and the rest
    // pattern.
    if (std::regex_match(line, std::regex(std::string(kStamp) + rest)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "line \"" << line << "\" does not match " << rest;
}

struct PeerCase {
    const char* name;
    uint16_t subsystem_id;
    // Copied into board->peer_index before the banner is printed.
    int32_t peer_index;  // -1: no peer found
    bool peer_attached;  // the peer's board record is present
    uint16_t peer_subsystem_id;
    const char* label;
    // found_line expects the "Found peer" line, and pairing_error expects the unsupported-pairing
    // error after it.
    bool found_line;
    bool pairing_error;
};

}  // namespace

// A single board with a peer prints no peer lines. A matched (a)/(b) pair prints only "Found
// peer". Two (a) halves, or (a) with a single board, add the error. With no peer nothing is added,
// and a gone peer still gets the found line but no error.
TEST(StartBanner, LinesByLabelAndPeer) {
    const PeerCase cases[] = {
        {"single board, peer found", 0x0000, 1, true, 0x1006, "KX7350     ", false, false},
        {"(a) with (b)", 0x1005, 1, true, 0x1006, "KX7350D (a)", true, false},
        {"(b) with (a)", 0x1006, 1, true, 0x1005, "KX7350D (b)", true, false},
        {"two (a) halves", 0x1005, 1, true, 0x1005, "KX7350D (a)", true, true},
        {"(a) with a single board", 0x1005, 1, true, 0x0000, "KX7350D (a)", true, true},
        {"(a) without peer", 0x1005, -1, true, 0x1006, "KX7350D (a)", false, false},
        {"(b) whose peer is gone", 0x1006, 1, false, 0, "KX7350D (b)", true, false},
    };
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        // The board is index 2 and its peer index 1, which the expected line "This device #2, peer
        // device #1" reflects.
        per_device* board = m.attach(2, BoardValues{.memory_mb = 256,
                                                    .window_mb = 128,
                                                    .pci_revision = 1,
                                                    .subsystem_id = c.subsystem_id});
        if (c.peer_attached) m.attach(1, BoardValues{.subsystem_id = c.peer_subsystem_id});
        board->peer_index = c.peer_index;
        // 3 MB plus 4096 bytes is shown as "3 MB mapped", so the extra page is dropped.
        board->hw_mapping.memory_mapped = (3u << 20) + 4096;  // whole megabytes are shown
        // Only lines written after this point, by the one call, are compared.
        const std::size_t before = m.log().size();

        kx7350_attach_success_print(board);

        const std::vector<std::string> lines = log_lines(m.log().substr(before));
        std::vector<std::string> expected = {
            "  299 kx7350_attach_success_print ENTER",
            "  299 KX7350 SW: version 0\\.3\\.029003 Built " + std::string(kBuilt) +
                " OS version 40",
            "  299 " + escaped(std::string("KX7350 HW: ") + c.label +
                               " PCI rev 1, 256 MB memory, 128 MB on PCI bus, 3 MB mapped"),
        };
        if (c.found_line)
            expected.push_back("  299 KX7350D: Found peer\\. This device #2, peer device #1");
        if (c.pairing_error) {
            char error[128];
            // The subsystem ids are formatted as four hex digits. For "(a) with a single board"
            // the line ends "This device 0x1005, peer 0x0000".
            std::snprintf(
                error, sizeof error,
                "  299 ERROR: kx7350_attach_success_print KX7350D: Unsupported pairing\\. "
                "This device 0x%04X, peer 0x%04X",
                c.subsystem_id, c.peer_subsystem_id);
            expected.push_back(error);
        }
        expected.push_back("  299 kx7350_attach_success_print EXIT");

        // The line count is checked first, with the whole log attached, so that a missing or extra
        // line shows up in full.
        ASSERT_EQ(lines.size(), expected.size()) << m.log();
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(line_matches(lines[i], expected[i]));
    }
}

// The banner is written whatever the trace mask says; the routine's own lines and the pairing
// error are not.
TEST(StartBanner, AppearsWithTraceMaskZero) {
    InitMachine m;
    per_device* board = m.attach(
        0,
        BoardValues{.memory_mb = 64, .window_mb = 64, .pci_revision = 2, .subsystem_id = 0x1005});
    // Both halves are (a), a pairing that produces the error line in the other test, so its
    // absence here comes from the zero mask.
    m.attach(1, BoardValues{.subsystem_id = 0x1005});
    board->peer_index = 1;
    kx7350_log_mask_set(0);
    const std::size_t before = m.log().size();

    kx7350_attach_success_print(board);

    const std::vector<std::string> lines = log_lines(m.log().substr(before));
    // Three lines are written: software, hardware and found peer, each carrying 099 where the
    // other test has 299.
    ASSERT_EQ(lines.size(), 3u) << m.log();
    EXPECT_TRUE(line_matches(lines[0], "  099 KX7350 SW: version 0\\.3\\.029003 Built " +
                                           std::string(kBuilt) + " OS version 40"));
    // memory_mapped is never set in this test, so the hardware line reads "0 MB mapped".
    EXPECT_TRUE(
        line_matches(lines[1],
                     "  099 KX7350 HW: KX7350D \\(a\\) PCI rev 2, 64 MB memory, 64 MB on PCI bus, "
                     "0 MB mapped"));
    EXPECT_TRUE(
        line_matches(lines[2], "  099 KX7350D: Found peer\\. This device #0, peer device #1"));
}
