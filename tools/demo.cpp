// kx7350_demo: one machine with a dual board (two peers behind one bridge), a single board and a
// board of PCI revision 1 (render work shares the DMA-in queue there), the driver loaded, and two
// client processes that use the boards the way applications would, while the Plug and Play and
// power managers take them through their states. Prints one line per step with the status it
// got and what came back; exits with 1 when any step did not give what it should, and with 2,
// before building anything, on options it cannot use.
//
//   kx7350_demo [options] [folder]
//     --boards KINDS       comma-separated board kinds in machine order: dual, single, rev1
//                          (default dual,single,rev1); 8 boards at most, a dual board counts as two
//     --scenario NAME      full (default), data or faults
//     --trace-mask MASK    the driver's trace mask from its load on, 64 bits in decimal, 0x hex
//                          or 0 octal (default: the driver's own)
//     --out FOLDER         the machine's folder, the trace log stays in it (default ./demo-machine)
//     --inject-mismatch    the render check expects a byte that is not there (the demo must fail)
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "tools/demo_steps.h"

namespace demo {

namespace {

// Every step in its order; a scenario picks some of them, keeping that order.
constexpr Step kAll[] = {
    {"bring-up", load_and_open},           {"identify", identify_boards},      {"bridge", tune_bridge},
    {"trace-mask", trace_mask},            {"resets", reset_forms},            {"buffers", allocate_buffers},
    {"loads", load_volumes},               {"render", render_and_unload},      {"portal", read_through_portal},
    {"board-to-board", copy_between_peers}, {"queue-state", queue_state},
    {"timing", timing_statistics},         {"hang", survive_hang},             {"power", power_cycle},
    {"take-down", take_down},
};
constexpr Step kData[] = {
    {"bring-up", load_and_open},       {"buffers", allocate_buffers},   {"loads", load_volumes},
    {"render", render_and_unload},     {"portal", read_through_portal}, {"board-to-board", copy_between_peers},
    {"queue-state", queue_state},      {"take-down", take_down},
};
constexpr Step kFaults[] = {
    {"bring-up", load_and_open},   {"buffers", allocate_buffers}, {"loads", load_volumes}, {"hang", survive_hang},
    {"resets", reset_forms},       {"power", power_cycle},        {"take-down", take_down},
};

int usage(const char* why) {
    if (why) std::fprintf(stderr, "kx7350_demo: %s\n", why);
    std::fprintf(why ? stderr : stdout,
                 "usage: kx7350_demo [--boards dual,single,rev1] [--scenario %s] [--trace-mask MASK]\n"
                 "                   [--out FOLDER] [--inject-mismatch] [FOLDER]\n",
                 std::string(scenario_names()).c_str());
    return why ? 2 : 0;
}

// The trace mask from its text: decimal, hexadecimal with 0x or octal with a leading 0, all 64
// bits at most. Empty on success, else what is wrong with it.
std::string parse_mask(const std::string& text, uint64_t* mask) {
    if (text.empty()) return "is empty";
    // strtoull would skip blanks and take a sign, turning "-1" into all ones.
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return "is not a number (decimal, 0x hex or 0 octal)";
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0') return "is not a number (decimal, 0x hex or 0 octal)";
    if (errno == ERANGE) return "does not fit in 64 bits";
    *mask = value;
    return {};
}

// What stops `root` from holding the machine's files; empty when nothing does. The folder is
// made here when it is missing, as the machine would.
std::string folder_fault(const std::filesystem::path& root) {
    std::error_code error;
    if (std::filesystem::exists(root, error) && !std::filesystem::is_directory(root, error))
        return "the machine's folder \"" + root.string() + "\" is not a folder";
    std::filesystem::create_directories(root, error);
    if (error)
        return "cannot make the machine's folder \"" + root.string() + "\": " + error.message();
    return {};
}

}  // namespace

std::span<const Step> scenario(std::string_view name) {
    if (name == "full") return kAll;
    if (name == "data") return kData;
    if (name == "faults") return kFaults;
    return {};
}

std::string_view scenario_names() { return "full|data|faults"; }

}  // namespace demo

int main(int argc, char** argv) {
    using namespace demo;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_value =
            arg == "--boards" || arg == "--scenario" || arg == "--trace-mask" || arg == "--out";
        if (takes_value && i + 1 >= argc)
            return usage(("option " + arg + " needs a value").c_str());
        if (arg == "--boards") {
            options.boards.clear();
            std::istringstream kinds(argv[++i]);
            for (std::string kind; std::getline(kinds, kind, ',');) options.boards.push_back(kind);
        } else if (arg == "--scenario") {
            options.scenario = argv[++i];
        } else if (arg == "--trace-mask") {
            const std::string text = argv[++i];
            uint64_t mask = 0;
            if (const std::string why = parse_mask(text, &mask); !why.empty())
                return usage(("the trace mask \"" + text + "\" " + why).c_str());
            options.trace_mask = mask;
        } else if (arg == "--out") {
            options.root = argv[++i];
        } else if (arg == "--help") {
            return usage(nullptr);
        } else if (arg == "--inject-mismatch") {
            options.inject_mismatch = true;
        } else if (!arg.empty() && arg[0] != '-') {
            options.root = arg;
        } else {
            return usage(("unknown option \"" + arg + "\"").c_str());
        }
    }
    const std::span<const Step> steps = scenario(options.scenario);
    if (steps.empty())
        return usage(("unknown scenario \"" + options.scenario + "\" (" +
                      std::string(scenario_names()) + ")")
                         .c_str());
    if (options.boards.empty()) return usage("no boards");
    std::size_t slots = 0;
    for (const std::string& kind : options.boards) {
        if (kind != "dual" && kind != "single" && kind != "rev1")
            return usage(("unknown board kind \"" + kind + "\" (dual, single or rev1)").c_str());
        slots += kind == "dual" ? 2 : 1;
    }
    if (slots > KX7350_MAX_BOARDS)
        return usage(("--boards asks for " + std::to_string(slots) +
                      " boards: a machine holds at most " + std::to_string(KX7350_MAX_BOARDS) +
                      ", and a dual board counts as two")
                         .c_str());
    if (const std::string why = folder_fault(options.root); !why.empty()) return usage(why.c_str());

    // The driver appends to its log; start this run's log afresh. Only that one file goes: the
    // folder may be the user's.
    std::error_code ignored;
    std::filesystem::remove(options.root / "C" / "kx7350log.txt", ignored);
    std::optional<Demo> built;
    try {
        built.emplace(options);
    } catch (const std::exception& error) {
        // The machine's own checks, and its folder's, beyond those above.
        return usage(("cannot build the machine: " + std::string(error.what())).c_str());
    }
    Demo& run = *built;

    std::string kinds;
    for (const Board& board : run.boards) kinds += (kinds.empty() ? "" : ", ") + std::to_string(board.index) + " " + board.kind;
    std::printf("kx7350 demo, scenario %s: boards %s\n\n", options.scenario.c_str(), kinds.c_str());
    std::printf("%-3s %-58s %-26s %s\n", "#", "step", "status", "result");
    std::printf("%s\n", std::string(120, '-').c_str());
    for (const Step& step : steps) {
        std::printf("-- %s\n", std::string(step.name).c_str());
        step.run(run);
    }
    std::printf("%s\n", std::string(120, '-').c_str());
    std::printf("trace log: %s\n", run.machine.host_path(kLogFile).string().c_str());
    if (run.failures() == 0) {
        std::printf("all %d steps gave what they should\n", run.steps());
        return 0;
    }
    std::printf("%d of %d steps did NOT give what they should\n", run.failures(), run.steps());
    return 1;
}
