// kx7350_demo: one machine with a dual board (two peers behind one bridge), a single board and a
// board of PCI revision 1 (render work shares the DMA-in queue there), the driver loaded, and two
// client processes that use the boards the way applications would, while the Plug and Play and
// power managers take them through their states. Prints one line per step with the status it
// got and what came back; exits with 1 when any step did not give what it should.
//
//   kx7350_demo [options] [folder]
//     --boards KINDS       comma-separated board kinds in machine order: dual, single, rev1
//                          (default dual,single,rev1)
//     --scenario NAME      full (default), data or faults
//     --trace-mask MASK    the driver's trace mask from its load on (default: the driver's own)
//     --out FOLDER         the machine's folder, the trace log stays in it (default ./demo-machine)
//     --inject-mismatch    the render check expects a byte that is not there (the demo must fail)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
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
        const bool has_value = i + 1 < argc;
        if (arg == "--boards" && has_value) {
            options.boards.clear();
            std::istringstream kinds(argv[++i]);
            for (std::string kind; std::getline(kinds, kind, ',');) options.boards.push_back(kind);
        } else if (arg == "--scenario" && has_value) {
            options.scenario = argv[++i];
        } else if (arg == "--trace-mask" && has_value) {
            char* end = nullptr;
            options.trace_mask = std::strtoull(argv[++i], &end, 0);
            if (*end != '\0') return usage("the trace mask is not a number");
        } else if (arg == "--out" && has_value) {
            options.root = argv[++i];
        } else if (arg == "--help") {
            return usage(nullptr);
        } else if (arg == "--inject-mismatch") {
            options.inject_mismatch = true;
        } else if (!arg.empty() && arg[0] != '-') {
            options.root = arg;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    const std::span<const Step> steps = scenario(options.scenario);
    if (steps.empty()) return usage("unknown scenario");
    if (options.boards.empty()) return usage("no boards");
    for (const std::string& kind : options.boards)
        if (kind != "dual" && kind != "single" && kind != "rev1") return usage(("unknown board kind " + kind).c_str());

    // The driver appends to its log; start this run's log afresh. Only that one file goes: the
    // folder may be the user's.
    std::error_code ignored;
    std::filesystem::remove(options.root / "C" / "kx7350log.txt", ignored);
    Demo run(options);

    std::string kinds;
    for (const Board& board : run.boards) kinds += (kinds.empty() ? "" : ", ") + std::to_string(board.index) + " " + board.kind;
    std::printf("kx7350 demo, scenario %s: boards %s\n\n", options.scenario.c_str(), kinds.c_str());
    std::printf("%-3s %-46s %-26s %s\n", "#", "step", "status", "result");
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
