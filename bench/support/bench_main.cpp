// The main of the Google Benchmark programs. Before the benchmarks run it measures a thread
// hand-off (k719_bench/bench_context.h) and puts it and the load average into the run's context;
// every run then carries its figure in hand-offs: "handoffs" across processors and
// "handoffs_1cpu" on one processor, the figure being the run's p50_us counter where it reports
// one, else its real time per iteration. After the runs the hand-off is measured once more, so
// that a load that changed during the run shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "k719_bench/bench_context.h"

namespace {

class HandOffReporter : public benchmark::ConsoleReporter {
public:
    explicit HandOffReporter(const k719_bench::HandOff &h)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), hand_off_(h) {}

    void ReportRuns(const std::vector<Run> &reports) override {
        std::vector<Run> runs = reports;
        for (Run &run : runs) {
            if (run.error_occurred) continue;
            double figure_us;
            auto p50 = run.counters.find("p50_us");
            if (p50 != run.counters.end()) {
                figure_us = p50->second.value;
            } else {
                figure_us = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
            }
            if (hand_off_.across_us > 0) run.counters["handoffs"] = figure_us / hand_off_.across_us;
            if (hand_off_.same_processor_us > 0) run.counters["handoffs_1cpu"] = figure_us / hand_off_.same_processor_us;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    k719_bench::HandOff hand_off_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const k719_bench::HandOff before = k719_bench::measure_hand_off();
    benchmark::AddCustomContext("load", k719_bench::load_average());
    benchmark::AddCustomContext("hand-off", k719_bench::describe(before));
    benchmark::AddCustomContext("wake-up after a pause", k719_bench::describe(k719_bench::measure_wake_cost()));
    benchmark::AddCustomContext("handoffs", "p50_us (else time per iteration) / hand-off across processors; "
                                            "handoffs_1cpu: / hand-off on one processor");
    HandOffReporter reporter(before);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const k719_bench::HandOff after = k719_bench::measure_hand_off();
    std::printf("after the run: load %s; hand-off %s\n", k719_bench::load_average().c_str(),
                k719_bench::describe(after).c_str());
    return 0;
}
