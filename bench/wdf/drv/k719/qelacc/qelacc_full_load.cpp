// Full load on the simulated machine: two boards with four CAN cores each, core k of both boards
// on CAN bus k at 1 Mbit/s with wire time on, every bus kept busy with 8-byte frames through the
// API library (canSend into a deep transmit queue), and readers taking the frames with their
// timestamps (canReadT). The program reports, for the time measured:
//   - frames sent and received, and frames lost (sequence gaps, the receive FIFO's lost counts,
//     and what was sent but never arrived once the writers stopped);
//   - percentiles of the time from a frame's end on the wire (its timestamp, latched at the end
//     of frame) to the moment the application has it;
//   - CPU time of the whole process (the simulated machine included) and context switches per
//     received frame;
//   - how much of its wire time each bus carried: a run whose buses were busy less than 95 % of
//     the time measured was not at full load (its writers or the machine fell behind), and says
//     so (exit status 4 when nothing was lost);
// and, beside them, the CPU time per received frame of the driver's receive path alone (ring
// decoding, distribution and take in one thread, without the simulated board). It prints the load
// average and the cost of a thread hand-off measured before and after the run, and the CPU per
// frame and the latencies as multiples of a hand-off.
//
//   qelacc_full_load [--nets 4|8] [--seconds S] [--hogs N]
//
// --nets 4: the four nets of board 0 write, the four nets of board 1 read (one writer and one
// reader on each bus). --nets 8: all eight nets write and read (two writers share each bus).
// --hogs N: N processes spin meanwhile, keeping the machine busy. K719_BENCH_PROCESSOR and
// K719_BENCH_REALTIME place the boards' threads as machine.txt's keys would (bench_board.h).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_board.h"
#include "k719_bench/bench_context.h"
#include "k719_test/temp_machine.h"
#include "k719sim/win32_control.h"
#include "load_machine.h"
#include "load_meter.h"
#include "thread_kinds.h"
#include "telvo.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {

using qelacc_bench::kLoadBuses;
using qelacc_bench::load_net;

constexpr uint32_t k1M = CAN_BAUD_NUMERIC | 1000000;
constexpr int32_t kTxQueue = 2048;  // ~250 ms of frames at 1 Mbit/s
constexpr int32_t kRxQueue = 16384;
constexpr int32_t kReadTimeoutMs = 100;
constexpr int32_t kBatch = 64;
// Below this share of its wire time a bus was not at full load.
constexpr double kFullLoad = 0.95;

void *library_instance() { return reinterpret_cast<void *>(&DllMain); }

struct Options {
    unsigned nets = 4;
    unsigned seconds = 60;
    unsigned hogs = 0;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const unsigned v = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        if (a == "--nets" && (v == 4 || v == 8))
            o.nets = v;
        else if (a == "--seconds" && v > 0)
            o.seconds = v;
        else if (a == "--hogs")
            o.hogs = v;
        else
            return false;
    }
    return true;
}

// A writer's frames carry its number in byte 0 and a sequence number in bytes 4-7.
struct Writer {
    unsigned index = 0;
    CAN_HANDLE handle = CAN_INVALID_HANDLE;
    std::atomic<uint64_t> accepted{0};
};

struct Reader {
    unsigned board = 0;
    CAN_HANDLE handle = CAN_INVALID_HANDLE;
    std::vector<uint32_t> next_seq;  // per writer index
    uint64_t received = 0, gaps = 0, fifo_lost = 0, events = 0;
    uint64_t counted = 0;  // received while measuring
    qelacc_bench::Latencies latency;
};

std::atomic<bool> g_stop_writers{false};
std::atomic<bool> g_stop_readers{false};
std::atomic<bool> g_measuring{false};

void write_loop(Writer &w) {
    std::vector<CanFrame> frames(kBatch);
    uint32_t seq = 0;
    while (!g_stop_writers.load(std::memory_order_relaxed)) {
        for (int32_t i = 0; i < kBatch; ++i) {
            CanFrame &f = frames[static_cast<size_t>(i)];
            f.id = 0x100 + (static_cast<uint32_t>(i) & 0x3F);
            f.len = 8;
            f.data[0] = static_cast<uint8_t>(w.index);
            const uint32_t s = seq + static_cast<uint32_t>(i);
            std::memcpy(f.data + 4, &s, 4);
        }
        int32_t n = kBatch;
        canSend(w.handle, frames.data(), &n);  // a full queue takes part of the batch (or none)
        if (n > 0) {
            seq += static_cast<uint32_t>(n);
            w.accepted.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
        if (n < kBatch) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the queue is full
    }
}

void read_loop(Reader &r, unsigned writers) {
    std::vector<CanFrameT> frames(256);
    r.next_seq.assign(writers, 0);
    const double ns_per_tick = 1e9 / static_cast<double>(qelacc_bench::board_timestamp_hz(r.board));
    while (!g_stop_readers.load(std::memory_order_relaxed)) {
        int32_t n = static_cast<int32_t>(frames.size());
        const uint32_t result = canReadT(r.handle, frames.data(), &n, nullptr);
        if (result != TELVO_SUCCESS || n <= 0) continue;  // a timeout: nothing came
        const uint64_t now = qelacc_bench::board_timestamp(r.board);
        const bool measuring = g_measuring.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < n; ++i) {
            const CanFrameT &f = frames[static_cast<size_t>(i)];
            if (f.id & 0xE0000000u) {  // an event or an in-band status record
                ++r.events;
                continue;
            }
            ++r.received;
            r.fifo_lost += f.lost;
            const unsigned from = f.data[0];
            uint32_t s;
            std::memcpy(&s, f.data + 4, 4);
            if (from < writers) {
                if (s != r.next_seq[from]) r.gaps += s > r.next_seq[from] ? s - r.next_seq[from] : 1;
                r.next_seq[from] = s + 1;
            }
            if (measuring) {
                ++r.counted;
                if (now >= f.timestamp)
                    r.latency.add(static_cast<uint64_t>(static_cast<double>(now - f.timestamp) * ns_per_tick));
            }
        }
    }
}

bool open_net(uint32_t net, CAN_HANDLE *h) {
    int32_t ids = CAN_ID_STD_MAX + 1;
    return canOpen(net, 0, kTxQueue, kRxQueue, 0, kReadTimeoutMs, h) == TELVO_SUCCESS &&
           canSetBaudrate(*h, k1M) == TELVO_SUCCESS && canIdRegionAdd(*h, 0, &ids) == TELVO_SUCCESS;
}

int run(const Options &o) {
    const k719_bench::HandOff hand_off = k719_bench::measure_hand_off();
    const k719_bench::WakeCost wake_cost = k719_bench::measure_wake_cost();
    const std::string load_before = k719_bench::load_average();
    const double driver_us = qelacc_bench::driver_receive_cpu_us_per_frame();

    k719_test::TempStateDir dir;
    if (!qelacc_bench::boot_load_machine()) {
        std::fprintf(stderr, "the machine did not start\n");
        return 1;
    }
    if (!sim::win32::attach_module(library_instance(), reinterpret_cast<sim::win32::ModuleEntry>(&DllMain))) {
        std::fprintf(stderr, "the library did not attach\n");
        return 1;
    }

    // Writers: board 0's nets, and with 8 nets board 1's as well. Readers: board 1's nets, and
    // with 8 nets board 0's as well; the reader of a bus hears the writer(s) of the other board.
    std::vector<std::unique_ptr<Writer>> writers;
    std::vector<std::unique_ptr<Reader>> readers;
    bool ok = true;
    std::vector<CAN_HANDLE> handles(2 * kLoadBuses, CAN_INVALID_HANDLE);
    for (unsigned b = 0; b < 2; ++b)
        for (unsigned k = 0; k < kLoadBuses; ++k) ok = ok && open_net(load_net(b, k), &handles[b * kLoadBuses + k]);
    if (!ok) {
        std::fprintf(stderr, "a net did not open\n");
        return 1;
    }
    for (unsigned b = 0; b < 2; ++b) {
        for (unsigned k = 0; k < kLoadBuses; ++k) {
            const CAN_HANDLE h = handles[b * kLoadBuses + k];
            const bool writes = b == 0 || o.nets == 8;
            const bool reads = b == 1 || o.nets == 8;
            if (writes) {
                auto w = std::make_unique<Writer>();
                w->index = static_cast<unsigned>(writers.size());
                w->handle = h;
                writers.push_back(std::move(w));
            }
            if (reads) {
                auto r = std::make_unique<Reader>();
                r->board = b;
                r->handle = h;
                r->latency.reserve(size_t{10000} * o.seconds);
                readers.push_back(std::move(r));
            }
        }
    }
    qelacc_bench::CpuHogs hogs(o.hogs);
    std::vector<std::thread> threads;
    const unsigned writer_count = static_cast<unsigned>(writers.size());
    for (auto &r : readers) threads.emplace_back(read_loop, std::ref(*r), writer_count);
    for (auto &w : writers) threads.emplace_back(write_loop, std::ref(*w));

    std::this_thread::sleep_for(std::chrono::seconds(2));  // queues fill, the buses run
    std::vector<uint64_t> received_before;
    for (auto &r : readers) received_before.push_back(r->received);
    std::vector<qelacc_bench::BusUse> buses_before;
    for (unsigned k = 0; k < kLoadBuses; ++k) buses_before.push_back(qelacc_bench::bus_use(k));
    g_measuring = true;
    const qelacc_bench::ProcessUsage before = qelacc_bench::ProcessUsage::now();
    const qelacc_bench::ThreadKinds kinds_before = qelacc_bench::ThreadKinds::now();
    const uint64_t t0 = qelacc_bench::monotonic_now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const qelacc_bench::ProcessUsage used = qelacc_bench::ProcessUsage::now() - before;
    const qelacc_bench::ThreadKinds kinds = qelacc_bench::ThreadKinds::now() - kinds_before;
    const uint64_t elapsed = qelacc_bench::monotonic_now_ns() - t0;
    g_measuring = false;
    std::vector<qelacc_bench::BusUse> buses;
    for (unsigned k = 0; k < kLoadBuses; ++k) {
        const qelacc_bench::BusUse now = qelacc_bench::bus_use(k);
        buses.push_back({now.busy_ns - buses_before[k].busy_ns, now.frames - buses_before[k].frames});
    }

    // The writers stop; what they queued goes out (at most ~250 ms of frames per bus).
    g_stop_writers = true;
    for (size_t i = readers.size(); i < threads.size(); ++i) threads[i].join();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    g_stop_readers = true;
    for (size_t i = 0; i < readers.size(); ++i) threads[i].join();

    uint64_t accepted = 0, received = 0, gaps = 0, fifo_lost = 0, events = 0, counted = 0;
    qelacc_bench::Latencies all;
    for (auto &w : writers) accepted += w->accepted.load();
    for (auto &r : readers) {
        received += r->received;
        gaps += r->gaps;
        fifo_lost += r->fifo_lost;
        events += r->events;
        counted += r->counted;
        for (size_t i = 0; i < r->latency.size(); ++i) all.add(r->latency.at(i));
    }
    const uint64_t missing = accepted > received ? accepted - received : 0;
    const double seconds = static_cast<double>(elapsed) / 1e9;
    const double per_frame = counted ? 1.0 / static_cast<double>(counted) : 0;

    const double cpu_us = static_cast<double>(used.cpu_ns) / 1000.0 * per_frame;
    const double p99_us = all.percentile_us(0.99);
    std::printf("full load: %u nets %s, 1 Mbit/s, 8-byte frames, wire time on, %.1f s measured, %u CPU hogs\n",
                o.nets, o.nets == 8 ? "(all eight write and read)" : "(four write, four read)", seconds, o.hogs);
    std::printf("  load average %s before, %s after\n", load_before.c_str(), k719_bench::load_average().c_str());
    std::printf("  boards' threads: %s\n", qelacc_bench::bench_board_placement().c_str());
    std::printf("  hand-off before the run: %s\n", k719_bench::describe(hand_off).c_str());
    std::printf("  a wake-up after a pause: %s\n", k719_bench::describe(wake_cost).c_str());
    std::printf("  frames sent %llu, received %llu (%.0f frames/s per bus while measured)\n",
                static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(received),
                static_cast<double>(counted) / seconds / kLoadBuses);
    // The wire's share each bus used: at full load frames follow each other without a gap.
    bool full = true;
    for (unsigned k = 0; k < kLoadBuses; ++k) {
        const double share = static_cast<double>(buses[k].busy_ns) / static_cast<double>(elapsed);
        const double rate = buses[k].busy_ns ? static_cast<double>(buses[k].frames) * 1e9 / static_cast<double>(buses[k].busy_ns) : 0;
        if (share < kFullLoad) full = false;
        std::printf("  bus %u: %.0f frames/s, %.1f %% of the wire's time (%.0f frames/s at full load)%s\n", k,
                    static_cast<double>(buses[k].frames) / seconds, 100.0 * share, rate,
                    share < kFullLoad ? "  << below full load" : "");
    }
    if (!full)
        std::printf("  NOT AT FULL LOAD: a bus carried less than %.0f %% of its wire rate; the figures below cover "
                    "less traffic\n", 100.0 * kFullLoad);
    // A frame lost anywhere never arrives and leaves a gap in its writer's numbers (a FIFO loss
    // too): the two counts show the same frames, not a sum.
    const uint64_t lost = std::max(missing, gaps);
    std::printf("  frames lost %llu: never arrived %llu, sequence gaps %llu, receive FIFO losses %llu; events %llu\n",
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(fifo_lost),
                static_cast<unsigned long long>(events));
    const qelacc_bench::BoardLosses board = qelacc_bench::board_losses();
    if (board.ring_messages_dropped || board.log_lines)
        std::printf("  boards: %llu ring messages dropped, %llu log lines%s%s\n",
                    static_cast<unsigned long long>(board.ring_messages_dropped),
                    static_cast<unsigned long long>(board.log_lines), board.first_line.empty() ? "" : ", first: ",
                    board.first_line.c_str());
    std::printf("  end of frame to application: p50 %.0f us, p90 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us\n",
                all.percentile_us(0.5), all.percentile_us(0.9), p99_us, all.percentile_us(0.999), all.max_us());
    std::printf("  CPU per received frame: %.2f us (process, %.0f %% of a core), %.2f context switches\n", cpu_us,
                100.0 * static_cast<double>(used.cpu_ns) / static_cast<double>(elapsed),
                static_cast<double>(used.voluntary_switches + used.involuntary_switches) * per_frame);
    std::printf("  by thread, per frame (CPU us / wake-ups): %s\n", kinds.per_frame(counted).c_str());
    if (hand_off.across_us > 0 && hand_off.same_processor_us > 0)
        std::printf("  in hand-offs (across processors / on one): CPU per frame %.2f / %.2f, p99 %.0f / %.0f\n",
                    cpu_us / hand_off.across_us, cpu_us / hand_off.same_processor_us, p99_us / hand_off.across_us,
                    p99_us / hand_off.same_processor_us);
    std::printf("  driver alone: %.3f us CPU per received frame (ring decoding, distribution, take)\n", driver_us);

    for (auto h : handles) canClose(h);
    sim::win32::detach_module(library_instance());
    qelacc_bench::shut_down_load_machine();
    std::printf("  hand-off after the run: %s\n", k719_bench::describe(k719_bench::measure_hand_off()).c_str());
    if (lost + fifo_lost != 0) return 3;
    return full ? 0 : 4;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--nets 4|8] [--seconds S] [--hogs N]\n", argv[0]);
        return 2;
    }
    return run(o);
}
