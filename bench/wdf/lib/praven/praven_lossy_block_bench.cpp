// A block upload into libpraven.so over the simulated machine's bus with its wire time, from a
// CiA 301 node on another net of the bus that loses one segment in 300 on the way (never the
// data's last), beside the same node losing none: the segments the node sent per segment of
// data, and the bytes per second the library received. The node sends either each sub-block at
// once, or a few segments at a time, looking for an answer between them (an answer that comes
// before the end of a sub-block ends it there).
//
// Run it on a machine of its own, as the application tests are run (from the tree's top):
//   K719_MACHINE_PROGRAM=$PWD/platform/machine/k719-machine
//   sh ../../tests/support/fresh-machine.sh bench/wdf/lib/praven/praven_lossy_block_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "praven.h"

namespace {

constexpr uint32_t kLibraryNet = 0, kNodeNet = 1;  // both on the default board's CAN bus 0
constexpr uint32_t kRequestId = 0x601, kAnswerId = 0x581;
constexpr uint32_t kMux = CAL_MUX(0x1F50, 1);
constexpr int32_t kTimeout = 5000;
constexpr size_t kBytes = 100 * 1024;
constexpr int kAtOnce = 0, kListening = 1;
constexpr size_t kListenEvery = 8;  // segments between two looks for an answer

using Bytes = std::vector<uint8_t>;

// The node: the server of a block upload.
class Node {
public:
    Node() {
        ok_ = canOpen(kNodeNet, 0, 256, 1024, kTimeout, kTimeout, &handle_) == TELVO_SUCCESS &&
              canIdAdd(handle_, static_cast<int32_t>(kRequestId)) == TELVO_SUCCESS;
    }
    ~Node() { canClose(handle_); }
    bool ok() const { return ok_; }

    // Serves one upload of `data`; the segments sent, or 0 when the transfer went wrong.
    size_t serve(const Bytes &data, size_t lose_every, int sender) {
        CanFrame f{};
        if (!read(&f) || (f.data[0] & 0xE3) != 0xA0) return 0;
        int block_size = f.data[4];
        const auto size = static_cast<uint32_t>(data.size());
        if (!write({{static_cast<uint8_t>(0xC2 | (f.data[0] & 0x04)), f.data[1], f.data[2], f.data[3],
                     static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
                     static_cast<uint8_t>(size >> 24)}}))
            return 0;
        if (!read(&f) || f.data[0] != 0xA3) return 0;
        const size_t segments = (data.size() + 6) / 7;
        size_t position = 0, sent = 0;
        while (position < data.size()) {
            if (block_size < 1 || block_size > 127) return 0;
            // The sub-block as it arrives: the lost segments left out, marked by an empty record.
            std::vector<Bytes> sub_block;
            for (size_t s = position / 7; s < segments && static_cast<int>(sub_block.size()) < block_size; ++s) {
                Bytes seg(8, 0);
                seg[0] = static_cast<uint8_t>((sub_block.size() + 1) | (s + 1 == segments ? 0x80 : 0));
                std::memcpy(seg.data() + 1, data.data() + s * 7, std::min<size_t>(7, data.size() - s * 7));
                const size_t n = sent + sub_block.size() + 1;
                sub_block.push_back(lose_every && n % lose_every == 0 && !(seg[0] & 0x80) ? Bytes{} : seg);
            }
            bool answered = false;
            for (size_t at = 0; at < sub_block.size() && !answered;) {
                const size_t group = sender == kListening ? kListenEvery : sub_block.size();
                const size_t until = std::min(sub_block.size(), at + group);
                std::vector<Bytes> frames;
                for (; at < until; ++at) {
                    ++sent;
                    if (!sub_block[at].empty()) frames.push_back(sub_block[at]);
                }
                if (!frames.empty() && !write(frames)) return 0;
                if (sender == kListening) answered = take(&f);
            }
            if (!answered && !read(&f)) return 0;
            if (f.data[0] != 0xA2) return 0;
            position += 7u * f.data[1];
            block_size = f.data[2];
        }
        const int last = data.size() % 7 == 0 ? 7 : static_cast<int>(data.size() % 7);
        if (!write({{static_cast<uint8_t>(0xC1 | ((7 - last) << 2)), 0, 0, 0, 0, 0, 0, 0}})) return 0;
        if (!read(&f) || f.data[0] != 0xA1) return 0;
        return sent;
    }

private:
    bool read(CanFrame *f) {
        int32_t n = 1;
        return canRead(handle_, f, &n, nullptr) == TELVO_SUCCESS && n == 1;
    }
    bool take(CanFrame *f) {
        int32_t n = 1;
        return canTake(handle_, f, &n) == TELVO_SUCCESS && n == 1;
    }
    bool write(const std::vector<Bytes> &frames) {
        std::vector<CanFrame> records;
        for (const Bytes &b : frames) {
            CanFrame r{};
            r.id = kAnswerId;
            r.len = 8;
            std::memcpy(r.data, b.data(), 8);
            records.push_back(r);
        }
        int32_t n = static_cast<int32_t>(records.size());
        return canWrite(handle_, records.data(), &n, nullptr) == TELVO_SUCCESS &&
               n == static_cast<int32_t>(records.size());
    }

    CAN_HANDLE handle_ = CAN_INVALID_HANDLE;
    bool ok_ = false;
};

// Args: baud code (0: 1 Mbit/s, 2: 500 kbit/s), one segment lost in this many (0: none), sender.
void BM_LossyBlockUpload(benchmark::State &state) {
    const auto baud = static_cast<uint32_t>(state.range(0));
    const auto lose_every = static_cast<size_t>(state.range(1));
    const auto sender = static_cast<int>(state.range(2));
    if (canCalSetBaudrate(kLibraryNet, baud) != CAL_SUCCESS || canCalSetBaudrate(kNodeNet, baud) != CAL_SUCCESS) {
        state.SkipWithError("no machine: run it with tests/support/fresh-machine.sh");
        return;
    }
    CalHandle *client = canCalOpen(kLibraryNet, static_cast<int32_t>(kRequestId), static_cast<int32_t>(kAnswerId),
                                   CAL_FLAG_SDO | CAL_FLAG_BLOCK, kTimeout, kTimeout);
    Node node;
    if (!client || !node.ok()) {
        state.SkipWithError("the handles did not open");
        if (client) canCalClose(client);
        return;
    }
    Bytes data(kBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + 5);
    Bytes received(data.size());
    size_t sent = 0;
    for (auto _ : state) {
        auto served = std::async(std::launch::async, [&] { return node.serve(data, lose_every, sender); });
        int32_t length = static_cast<int32_t>(received.size());
        const int32_t r = canCalClientBlockUpload(client, kMux, received.data(), &length);
        const size_t segments = served.get();
        if (r != CAL_SUCCESS || segments == 0 || received != data) {
            state.SkipWithError("the upload failed");
            break;
        }
        sent += segments;
    }
    canCalClose(client);
    const double data_segments = static_cast<double>((kBytes + 6) / 7) * static_cast<double>(state.iterations());
    state.counters["segments_per_data_segment"] = static_cast<double>(sent) / data_segments;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_LossyBlockUpload)
    ->ArgNames({"baud", "lose_one_in", "sender"})
    ->ArgsProduct({{0, 2}, {0, 300}, {kAtOnce, kListening}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
