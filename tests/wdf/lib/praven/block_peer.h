// The other node of a block transfer, played by a test on net 1 as an independent CiA 301
// implementation would play it: the server of a block download (it receives the sub-blocks and
// acknowledges them) and the server of a block upload (it sends them). Segments can be lost on
// the way where the test says, and the receiver can acknowledge before the end of a sub-block.
// Each side runs in the calling thread while the library under test runs in another.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_peer.h"

namespace praven_app {

inline constexpr int32_t kStallMs = 100;  // the peer's receiver acknowledges a sub-block that stalled this long

class BlockPeer {
public:
    using Clock = std::chrono::steady_clock;

    // Hears frames on `hear_id` and sends on `send_id`.
    BlockPeer(uint32_t hear_id, uint32_t send_id) : send_id_(send_id) {
        // Room for a whole sub-block with segments sent twice.
        EXPECT_EQ(canOpen(kPeerNet, 0, 256, 1024, kTimeout, kStallMs, &handle_), TELVO_SUCCESS);
        EXPECT_EQ(canIdAdd(handle_, static_cast<int32_t>(hear_id)), TELVO_SUCCESS);
    }
    ~BlockPeer() { EXPECT_EQ(canClose(handle_), TELVO_SUCCESS); }
    BlockPeer(const BlockPeer &) = delete;
    BlockPeer &operator=(const BlockPeer &) = delete;

    struct Outcome {
        std::string error;               // empty when the transfer ended as CiA 301 has it
        Bytes data;                      // what a download delivered
        std::vector<Bytes> acks;         // the sub-block acknowledgements, sent or heard, in order
        size_t segments = 0;             // segments an upload sent, those sent again included
    };

    struct ReceiveOptions {
        uint8_t block_size = 127;
        // The n-th segment heard (from 1), with this sequence byte, is lost on its way here: the
        // peer never sees it.
        std::function<bool(size_t n, uint8_t sequence)> lost = {};
        // Acknowledges each sub-block right after this many segments in order (0: at its end).
        int early_at = 0;
    };

    // Plays the server of a block download with CRC: answers the initiate request and takes the
    // sub-blocks. A segment out of sequence is answered at once, and a sub-block that stalls after
    // a while, by acknowledging those received in order, with a next block no larger than that,
    // so that the rest of the sub-block, should it still come, is told apart and passed over;
    // whole sub-blocks let the block grow again. Then it checks the end frame's CRC and answers it.
    Outcome receive_download(const ReceiveOptions &o) {
        Outcome out;
        const std::optional<CanFrame> request = next(kTimeout);
        if (!request || (request->data[0] & 0xE1) != 0xC0) return failed(out, "no block download request", request);
        send({0xA4, request->data[1], request->data[2], request->data[3], o.block_size, 0, 0, 0});
        int block_size = o.block_size;
        int in_order = 0, highest = 0;
        bool under_way = false;  // a segment of the sub-block came
        // The rest of a sub-block acknowledged before its end, numbered as before, until the
        // next one starts.
        int stale_from = 1, stale_to = 0;
        enum class Ack { whole, early, lost };
        auto acknowledge_now = [&](Ack why) {
            int next = std::min(2 * block_size, static_cast<int>(o.block_size));
            if (why != Ack::whole) {
                stale_from = highest + 1;
                stale_to = block_size;
                next = why == Ack::early ? block_size : std::max(in_order, 1);
            } else {
                stale_from = 1;
                stale_to = 0;
            }
            acknowledge(out, in_order, static_cast<uint8_t>(next));
            block_size = next;
            in_order = highest = 0;
            under_way = false;
        };
        size_t heard = 0;
        for (;;) {
            const std::optional<CanFrame> f = next(under_way ? kStallMs : kTimeout);
            if (!f) {
                if (!under_way) return failed(out, "no segment", f);
                acknowledge_now(Ack::lost);  // stalled: its last segments were lost
                continue;
            }
            const uint8_t s = f->data[0];
            const int sequence = s & 0x7F;
            if (o.lost && o.lost(++heard, s)) continue;
            if (in_order == 0 && sequence >= stale_from && sequence <= stale_to) {
                stale_from = sequence + 1;
                continue;
            }
            under_way = true;
            highest = std::max(highest, sequence);
            if (sequence != in_order + 1) {
                acknowledge_now(Ack::lost);
                continue;
            }
            out.data.insert(out.data.end(), f->data + 1, f->data + 8);
            ++in_order;
            const bool last = (s & 0x80) != 0;
            if (last || in_order == block_size) {
                acknowledge_now(Ack::whole);
                if (last) break;
            } else if (in_order == o.early_at) {
                acknowledge_now(Ack::early);
            }
        }
        const std::optional<CanFrame> end = next(kTimeout);
        if (!end || (end->data[0] & 0xE3) != 0xC1) return failed(out, "no end frame", end);
        const int empty = (end->data[0] >> 2) & 7;
        out.data.resize(out.data.size() - static_cast<size_t>(empty));
        const uint16_t crc = canCalCalcCRC(out.data.data(), static_cast<uint32_t>(out.data.size()), 0);
        if ((end->data[1] | (end->data[2] << 8)) != crc) return failed(out, "CRC of the end frame", end);
        send({0xA1, 0, 0, 0, 0, 0, 0, 0});
        return out;
    }

    struct SendOptions {
        // The n-th segment the peer sends (from 1), with this sequence byte, is lost on its way:
        // nobody hears it.
        std::function<bool(size_t n, uint8_t sequence)> lost = {};
        // What the other node receives of the n-th segment the peer sends: the segment damaged,
        // twice, or not at all. Unset: the segment as sent.
        std::function<std::vector<Bytes>(size_t n, const Bytes &segment)> arrives = {};
        // A slow sender: it sends one segment at a time, and listens this long after each for an
        // answer, which ends the sub-block there (0: the sub-block goes out at once).
        int32_t pause_ms = 0;
    };

    // Plays the server of a block upload with CRC: answers the initiate request with the size,
    // sends the sub-blocks at the block sizes the client asks for, from the segment after the
    // last one the client acknowledged, then the end frame.
    Outcome serve_upload(const Bytes &data, const SendOptions &o) {
        Outcome out;
        const std::optional<CanFrame> request = next(kTimeout);
        if (!request || (request->data[0] & 0xE3) != 0xA0) return failed(out, "no block upload request", request);
        const auto size = static_cast<uint32_t>(data.size());
        send(with_mux(0xC6, request_mux(*request), size));
        const std::optional<CanFrame> start = next(kTimeout);
        if (!start || start->data[0] != 0xA3) return failed(out, "no start frame", start);
        int block_size = request->data[4];
        size_t position = 0;
        const size_t segments = (data.size() + 6) / 7;
        if (o.pause_ms > 0) {
            int32_t pause = o.pause_ms;  // each listen after a segment
            EXPECT_EQ(canIoctl(handle_, CANCMD_SET_RX_TIMEOUT, &pause), TELVO_SUCCESS);
        }
        for (;;) {
            if (block_size < 1 || block_size > 127) return failed(out, "block size out of range", std::nullopt);
            // What arrives of each segment of the sub-block.
            std::vector<std::vector<Bytes>> sub_block;
            int count = 0;
            for (size_t segment = position / 7; segment < segments && count < block_size; ++segment) {
                Bytes f(8, 0);
                f[0] = static_cast<uint8_t>(++count | (segment + 1 == segments ? 0x80 : 0));
                for (size_t i = 0; i < 7 && segment * 7 + i < data.size(); ++i) f[1 + i] = data[segment * 7 + i];
                const size_t n = out.segments + sub_block.size() + 1;
                if (o.lost && o.lost(n, f[0]))
                    sub_block.emplace_back();
                else
                    sub_block.push_back(o.arrives ? o.arrives(n, f) : std::vector<Bytes>{f});
            }
            std::optional<CanFrame> ack;
            if (o.pause_ms == 0) {
                std::vector<Bytes> frames;
                for (const auto &arriving : sub_block) frames.insert(frames.end(), arriving.begin(), arriving.end());
                if (!frames.empty()) send(frames);
                out.segments += sub_block.size();
            } else {
                for (const auto &arriving : sub_block) {
                    if (!arriving.empty()) send(arriving);
                    ++out.segments;
                    if ((ack = next(o.pause_ms))) break;
                }
            }
            if (!ack) ack = next(kTimeout);
            if (!ack || ack->data[0] != 0xA2) return failed(out, "no acknowledgement", ack);
            out.acks.emplace_back(ack->data, ack->data + 8);
            if (ack->data[1] > count) return failed(out, "more acknowledged than sent", ack);
            position += 7u * ack->data[1];
            block_size = ack->data[2];
            if (position >= data.size()) break;
        }
        const int last = data.size() % 7 == 0 ? 7 : static_cast<int>(data.size() % 7);
        const uint16_t crc = canCalCalcCRC(data.data(), size, 0);
        send({static_cast<uint8_t>(0xC1 | ((7 - last) << 2)), static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), 0,
              0, 0, 0, 0});
        const std::optional<CanFrame> done = next(kTimeout);
        if (!done || done->data[0] != 0xA1) return failed(out, "no end answer", done);
        return out;
    }

private:
    static uint32_t request_mux(const CanFrame &f) {
        return static_cast<uint32_t>(f.data[1]) | (static_cast<uint32_t>(f.data[2]) << 8) |
               (static_cast<uint32_t>(f.data[3]) << 16);
    }

    Outcome &failed(Outcome &out, const std::string &what, const std::optional<CanFrame> &got) {
        out.error = what;
        if (got) {
            char text[40];
            std::snprintf(text, sizeof text, " (got %02X %02X %02X)", got->data[0], got->data[1], got->data[2]);
            out.error += text;
        }
        return out;
    }

    void acknowledge(Outcome &out, int in_order, uint8_t block_size) {
        const Bytes ack = {0xA2, static_cast<uint8_t>(in_order), block_size, 0, 0, 0, 0, 0};
        out.acks.push_back(ack);
        send(ack);
    }

    void send(const Bytes &frame) { send(std::vector<Bytes>{frame}); }
    void send(const std::vector<Bytes> &frames) {
        std::vector<CanFrame> records;
        for (const Bytes &b : frames) {
            CanFrame f{};
            f.id = send_id_;
            f.len = static_cast<uint8_t>(b.size());
            std::copy(b.begin(), b.end(), f.data);
            records.push_back(f);
        }
        int32_t n = static_cast<int32_t>(records.size());
        EXPECT_EQ(canWrite(handle_, records.data(), &n, nullptr), TELVO_SUCCESS);
        EXPECT_EQ(n, static_cast<int32_t>(records.size()));
    }

    // The next frame heard within `ms`, read in batches.
    std::optional<CanFrame> next(int32_t ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (taken_ == batch_.size()) {
            batch_.resize(64);
            int32_t n = static_cast<int32_t>(batch_.size());
            const uint32_t r = canRead(handle_, batch_.data(), &n, nullptr);
            batch_.resize(r == TELVO_SUCCESS ? static_cast<size_t>(n) : 0);
            taken_ = 0;
            if (batch_.empty() && Clock::now() >= deadline) return std::nullopt;
        }
        return batch_[taken_++];
    }

    CAN_HANDLE handle_ = CAN_INVALID_HANDLE;
    uint32_t send_id_;
    std::vector<CanFrame> batch_;
    size_t taken_ = 0;
};

}  // namespace praven_app
