#include "bench_board.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "k719sim/machine.h"

namespace qelacc_bench {
namespace {

const char *env(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

std::string bench_board_lines() {
    std::string lines;
    if (const char *p = env("K719_BENCH_PROCESSOR")) lines += std::string("processor = ") + p + "\n";
    if (const char *r = env("K719_BENCH_REALTIME")) lines += std::string("realtime = ") + r + "\n";
    std::vector<sim::machine::BoardProblem> problems;
    sim::machine::parse_description("[board]\n" + lines, &problems);
    if (!problems.empty()) {
        std::fprintf(stderr, "K719_BENCH_PROCESSOR or K719_BENCH_REALTIME: %s\n", problems[0].message.c_str());
        std::exit(2);
    }
    return lines;
}

std::string bench_board_placement() {
    std::vector<sim::machine::BoardProblem> problems;
    const auto boards = sim::machine::parse_description("[board]\n" + bench_board_lines(), &problems);
    const sim::ThreadPlacement p = boards.empty() ? sim::ThreadPlacement{} : boards[0].slot.board.placement;
    const std::string processor = p.processor == sim::ThreadPlacement::kChosenAtBoot ? "auto"
                                  : p.processor < 0                                  ? "any"
                                                                                     : std::to_string(p.processor);
    return "processor " + processor + ", realtime " + (p.ahead ? "yes" : "no");
}

}  // namespace qelacc_bench
