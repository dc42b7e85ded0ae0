// The round trip from canWrite on one net to canRead on another net of the same board, through the
// machine host k719-machine (another process, reached over its socket as every program reaches it)
// and, in the same run, through the machine booted in the benchmark's process and through the
// driver alone. Both machines have the whole driver and the default board, with the bus's wire
// time off, so that what lies between the first two figures is the host path: the messages over
// the socket and the host's threads. Each round trip's time is kept for the median and the 99th
// percentile, and the canWrite's alone for its median (it returns once the frame is sent; the rest
// is the canRead, whose frame has come by then); the CPU time of this process and of the host, and
// this process's context switches, are reported per frame. The machine's load average at the
// start is in the run's context ("load").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_nets.h"
#include "bench_board.h"
#include "driver_round_trip.h"
#include "k719_bench/api_round_trip.h"
#include "k719sim/host_socket.h"
#include "load_meter.h"

namespace {

using qelacc_bench::Latencies;
using qelacc_bench::ProcessUsage;

constexpr int32_t kReadTimeoutMs = 5000;  // a lost frame ends the run instead of hanging it

// Runs a program to its end; its exit code, -1 when it could not run.
int run(const std::vector<std::string> &args) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The machine host of a state directory of the run's own, started once with its wire time off
// and stopped when the run ends.
class Host {
public:
    static Host &get() {
        static Host host;
        return host;
    }
    bool running() const { return pid_ > 0; }
    const std::filesystem::path &dir() const { return dir_; }
    // CPU time of the host's threads so far.
    uint64_t cpu_ns() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        if (end == std::string::npos) return 0;
        std::istringstream fields(text.substr(end + 2));
        std::string field;
        uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return (utime + stime) * (1'000'000'000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
    }

private:
    Host() {
        dir_ = std::filesystem::temp_directory_path() / ("k719-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "machine.txt") << "[board]\n" << qelacc_bench::bench_board_lines();
        if (run({K719_HOST_PROGRAM, "--state-dir", dir_.string(), "--no-wire-time", "--idle-seconds", "600"}) != 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const int fd = sim::host::connect_host(dir_);
            if (fd >= 0) {
                close(fd);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream pid(sim::host::instance_file(dir_));
        pid >> pid_;
    }
    ~Host() {
        run({K719_HOST_PROGRAM, "--state-dir", dir_.string(), "--stop"});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

// Args: the path (0 the machine in this process, 1 the machine host); frames per canWrite.
void BM_CanWriteToCanRead(benchmark::State &state) {
    const bool host = state.range(0) != 0;
    // The host's state directory, empty when it did not start.
    qelacc_bench::ApiNets nets(host ? std::optional(Host::get().running() ? Host::get().dir() : std::filesystem::path())
                                    : std::nullopt,
                               kReadTimeoutMs);
    if (!nets.ok()) {
        state.SkipWithError("the machine did not start or the nets did not open");
        return;
    }
    const auto per_call = static_cast<size_t>(state.range(1));
    std::vector<CanFrame> out = k719_bench::numbered_frames(per_call), in(per_call);
    Latencies calls, writes;
    calls.reserve(1 << 20);
    writes.reserve(1 << 20);
    int64_t frames = 0;
    const ProcessUsage before = ProcessUsage::now();
    const uint64_t host_before = host ? Host::get().cpu_ns() : 0;
    for (auto _ : state) {
        const uint64_t t0 = qelacc_bench::monotonic_now_ns();
        if (!k719_bench::write_frames(state, nets.writer(), out)) break;
        writes.add(qelacc_bench::monotonic_now_ns() - t0);
        if (!k719_bench::receive_frames(state, nets.reader(), in, k719_bench::Receive::read)) break;
        calls.add(qelacc_bench::monotonic_now_ns() - t0);
        frames += static_cast<int64_t>(per_call);
    }
    const ProcessUsage used = ProcessUsage::now() - before;
    const uint64_t host_used = host ? Host::get().cpu_ns() - host_before : 0;
    state.SetItemsProcessed(frames);
    qelacc_bench::report_latencies(state, calls);
    state.counters["write_p50_us"] = writes.percentile_us(0.50);
    qelacc_bench::report_usage(state, used, frames);
    if (host && frames > 0)
        state.counters["host_cpu_us_per_frame"] = static_cast<double>(host_used) / static_cast<double>(frames) / 1000.0;
}
BENCHMARK(BM_CanWriteToCanRead)->ArgsProduct({{0, 1}, {1, 100}})->ArgNames({"host", "frames"})->UseRealTime();

// The driver alone, in the benchmark's thread (driver_round_trip.cpp), for the figure beside
// these. Arg: frames per write.
void BM_CanWriteToCanTakeDriverOnly(benchmark::State &state) { qelacc_bench::driver_round_trip(state); }
BENCHMARK(BM_CanWriteToCanTakeDriverOnly)->Arg(1)->Arg(100)->ArgName("frames");

const bool g_placement = (benchmark::AddCustomContext("boards' threads", qelacc_bench::bench_board_placement()), true);

}  // namespace
