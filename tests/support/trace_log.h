// The driver's trace log as tests read it: the machine's file, its lines, the lines' messages and
// counts of what they hold. Every suite reads the log through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kx7350_test {

// The trace log under the driver's default file name.
inline constexpr std::string_view kLogFile = "\\??\\C:\\kx7350log.txt";

// The log's lines without their CR LF (a last line without one as it stands).
inline std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// "name message" of each line, the header (stamp, blank, board, open, blank) cut off; lines of a
// single-processor machine.
inline std::vector<std::string> log_messages(const std::string& text) {
    constexpr std::size_t kHeader = 26;
    std::vector<std::string> messages;
    for (const std::string& line : log_lines(text))
        if (line.size() >= kHeader) messages.push_back(line.substr(kHeader));
    return messages;
}

// How often `needle` stands in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// How many of `lines` hold `text`.
inline std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
}

// The index of the first of `lines` from `from` on that holds `text`; lines.size() when none does.
inline std::size_t first_index(const std::vector<std::string>& lines, std::string_view text, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
}

}  // namespace kx7350_test
