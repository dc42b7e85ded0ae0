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
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_machine.h"
#include "bench_board.h"
#include "driver_round_trip.h"
#include "k719_test/temp_machine.h"
#include "k719sim/host_socket.h"
#include "k719sim/state_dir.h"
#include "k719sim/win32_control.h"
#include "load_meter.h"
#include "telvo.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

using qelacc_bench::Latencies;
using qelacc_bench::ProcessUsage;

constexpr uint32_t kWriterNet = 0;
constexpr uint32_t kReaderNet = 1;
constexpr uint32_t k500k = CAN_BAUD_NUMERIC | 500000;
constexpr int32_t kReadTimeoutMs = 5000;  // a lost frame ends the run instead of hanging it

void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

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

enum class Path { embedded, host };

// A writer on net 0 and a reader of every standard identifier on net 1, through the API library.
class Nets {
public:
    explicit Nets(Path path) : path_(path) {
        if (path == Path::embedded) {
            dir_ = std::make_unique<k719_test::TempStateDir>();
            if (!qelacc_bench::boot_machine()) return;
        } else {
            if (!Host::get().running()) return;
            sim::set_state_dir(Host::get().dir());
            sim::win32::use_machine_host(true);
        }
        if (!sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain)))
            return;
        attached_ = true;
        int32_t ids = CAN_ID_STD_MAX + 1;
        ok_ = canOpen(kWriterNet, 0, 1024, 16, 0, 0, &writer_) == TELVO_SUCCESS &&
              canOpen(kReaderNet, 0, 16, 16384, 0, kReadTimeoutMs, &reader_) == TELVO_SUCCESS &&
              canSetBaudrate(writer_, k500k) == TELVO_SUCCESS && canSetBaudrate(reader_, k500k) == TELVO_SUCCESS &&
              canIdRegionAdd(reader_, 0, &ids) == TELVO_SUCCESS;
    }
    ~Nets() {
        if (writer_ != CAN_INVALID_HANDLE) canClose(writer_);
        if (reader_ != CAN_INVALID_HANDLE) canClose(reader_);
        if (attached_) sim::win32::detach_module(library_instance());
        if (path_ == Path::embedded) {
            qelacc_bench::shut_down_machine();
        } else {
            sim::win32::disconnect_machine_host();
            sim::win32::use_machine_host(false);
            sim::set_state_dir({});
        }
    }
    Nets(const Nets &) = delete;
    Nets &operator=(const Nets &) = delete;

    bool ok() const { return ok_; }
    CAN_HANDLE writer() const { return writer_; }
    CAN_HANDLE reader() const { return reader_; }

private:
    const Path path_;
    std::unique_ptr<k719_test::TempStateDir> dir_;
    CAN_HANDLE writer_ = CAN_INVALID_HANDLE, reader_ = CAN_INVALID_HANDLE;
    bool attached_ = false;
    bool ok_ = false;
};

// Args: the path (0 the machine in this process, 1 the machine host); frames per canWrite.
void BM_CanWriteToCanRead(benchmark::State &state) {
    const Path path = state.range(0) ? Path::host : Path::embedded;
    Nets nets(path);
    if (!nets.ok()) {
        state.SkipWithError("the machine did not start or the nets did not open");
        return;
    }
    const auto per_call = static_cast<int32_t>(state.range(1));
    std::vector<CanFrame> out(static_cast<size_t>(per_call)), in(static_cast<size_t>(per_call));
    for (int32_t i = 0; i < per_call; ++i) {
        out[static_cast<size_t>(i)].id = static_cast<uint32_t>(0x100 + (i & 0xFF));
        out[static_cast<size_t>(i)].len = 8;
    }
    Latencies calls, writes;
    calls.reserve(1 << 20);
    writes.reserve(1 << 20);
    int64_t frames = 0;
    const ProcessUsage before = ProcessUsage::now();
    const uint64_t host_before = path == Path::host ? Host::get().cpu_ns() : 0;
    for (auto _ : state) {
        const uint64_t t0 = qelacc_bench::monotonic_now_ns();
        int32_t n = per_call;
        if (canWrite(nets.writer(), out.data(), &n, nullptr) != TELVO_SUCCESS || n != per_call) {
            state.SkipWithError("the write failed");
            break;
        }
        writes.add(qelacc_bench::monotonic_now_ns() - t0);
        int32_t got = 0;
        while (got < per_call) {
            int32_t m = per_call - got;
            if (canRead(nets.reader(), in.data() + got, &m, nullptr) != TELVO_SUCCESS) {
                state.SkipWithError("the read failed");
                break;
            }
            got += m;
        }
        calls.add(qelacc_bench::monotonic_now_ns() - t0);
        frames += got;
    }
    const ProcessUsage used = ProcessUsage::now() - before;
    state.SetItemsProcessed(frames);
    state.counters["p50_us"] = calls.percentile_us(0.50);
    state.counters["p99_us"] = calls.percentile_us(0.99);
    state.counters["write_p50_us"] = writes.percentile_us(0.50);
    state.counters["max_us"] = calls.max_us();
    if (frames > 0) {
        const auto per_frame = [frames](uint64_t v) { return static_cast<double>(v) / static_cast<double>(frames); };
        state.counters["cpu_us_per_frame"] = per_frame(used.cpu_ns) / 1000.0;
        state.counters["switches_per_frame"] = per_frame(used.voluntary_switches + used.involuntary_switches);
        if (path == Path::host) state.counters["host_cpu_us_per_frame"] = per_frame(Host::get().cpu_ns() - host_before) / 1000.0;
    }
}
BENCHMARK(BM_CanWriteToCanRead)->ArgsProduct({{0, 1}, {1, 100}})->ArgNames({"host", "frames"})->UseRealTime();

// The driver alone, in the benchmark's thread (driver_round_trip.cpp), for the figure beside
// these. Arg: frames per write.
void BM_CanWriteToCanTakeDriverOnly(benchmark::State &state) { qelacc_bench::driver_round_trip(state); }
BENCHMARK(BM_CanWriteToCanTakeDriverOnly)->Arg(1)->Arg(100)->ArgName("frames");

const bool g_placement = (benchmark::AddCustomContext("boards' threads", qelacc_bench::bench_board_placement()), true);

}  // namespace
