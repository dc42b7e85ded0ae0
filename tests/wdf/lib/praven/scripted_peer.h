// A peer that plays the other side of a transfer from a script: for every frame it hears it
// sends the next answer of the script, and once the script is done it stays silent. It records
// what it heard, so a test sees the requests, segments and aborts the library sent.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stack_fixture.h"

namespace praven_test {

class ScriptedPeer {
public:
    // One step of the script: after hearing `hear` more frames, send `frames` back to back.
    struct Reply {
        int hear = 1;
        std::vector<std::vector<uint8_t>> frames;
        std::function<void()> after = {};  // runs once the frames went out (the write returned)
    };

    // One reply per frame heard.
    static std::vector<Reply> replies(std::vector<std::vector<uint8_t>> answers) {
        std::vector<Reply> out;
        for (auto &a : answers) out.push_back(Reply{1, {std::move(a)}, {}});
        return out;
    }

    // `handle` hears the library's frames (its read timeout paces the end); answers go out with
    // `answer_id`. `first` is sent before anything is heard (a request that opens a transfer).
    ScriptedPeer(CAN_HANDLE handle, uint32_t answer_id, std::vector<std::vector<uint8_t>> answers,
                 std::vector<uint8_t> first = {})
        : handle_(handle), id_(answer_id), replies_(replies(std::move(answers))) {
        start(first);
    }
    ScriptedPeer(CAN_HANDLE handle, uint32_t answer_id, std::vector<Reply> replies, std::vector<uint8_t> first = {})
        : handle_(handle), id_(answer_id), replies_(std::move(replies)) {
        start(first);
    }
    ~ScriptedPeer() { finish(); }

    // Waits until the peer heard nothing for one read timeout after the library returned, and
    // returns what it heard.
    const std::vector<CanFrame> &finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return heard_;
    }

    // As finish, but the peer first goes on listening until what it heard satisfies `expected`
    // (at most kTimeout): the frame the library sent last may still be on its way on a loaded
    // machine.
    const std::vector<CanFrame> &finish_when(std::function<bool(const std::vector<CanFrame> &)> expected) {
        if (!done_) {
            expected_ = std::move(expected);
            deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeout);
        }
        return finish();
    }

    size_t heard_count() const { return count_.load(); }

    // For finish_when: the library sent an abort.
    static bool abort_heard(const std::vector<CanFrame> &heard) {
        return std::any_of(heard.begin(), heard.end(), [](const CanFrame &f) { return f.data[0] == 0x80; });
    }

    static CanFrame frame(uint32_t id, const std::vector<uint8_t> &bytes) {
        CanFrame f{};
        f.id = id;
        f.len = static_cast<uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), f.data);
        return f;
    }

private:
    void start(const std::vector<uint8_t> &first) {
        if (!first.empty()) send({first});
        thread_ = std::thread([this] { run(); });
    }
    void send(const std::vector<std::vector<uint8_t>> &frames) {
        std::vector<CanFrame> records;
        for (const auto &bytes : frames) records.push_back(frame(id_, bytes));
        int32_t n = static_cast<int32_t>(records.size());
        EXPECT_EQ(canWrite(handle_, records.data(), &n, nullptr), TELVO_SUCCESS);
        EXPECT_EQ(n, static_cast<int32_t>(records.size()));
    }
    void run() {
        size_t next = 0;
        int heard_since = 0;
        for (;;) {
            CanFrame f[8]{};
            int32_t n = 8;
            const uint32_t r = canRead(handle_, f, &n, nullptr);
            if (r == TELVO_RX_TIMEOUT) {
                if (!done_) continue;
                // The library has returned: what it sent last is waiting, though this read may
                // have timed out just before it arrived.
                for (;;) {
                    n = 8;
                    if (canTake(handle_, f, &n) != TELVO_SUCCESS || n == 0) break;
                    heard_.insert(heard_.end(), f, f + n);
                    count_ += static_cast<size_t>(n);
                }
                if (!expected_ || expected_(heard_) || std::chrono::steady_clock::now() > deadline_) return;
                continue;
            }
            if (r != TELVO_SUCCESS) {
                ADD_FAILURE() << "peer read " << std::hex << r;
                return;
            }
            for (int32_t i = 0; i < n; ++i) {
                heard_.push_back(f[i]);
                ++count_;
                ++heard_since;
                if (next < replies_.size() && heard_since >= replies_[next].hear) {
                    heard_since = 0;
                    const Reply &reply = replies_[next++];
                    send(reply.frames);
                    if (reply.after) reply.after();
                }
            }
        }
    }

    CAN_HANDLE handle_;
    uint32_t id_;
    std::vector<Reply> replies_;
    std::vector<CanFrame> heard_;
    // Set before done_, read by the peer's thread once it sees done_.
    std::function<bool(const std::vector<CanFrame> &)> expected_;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> done_{false};
    std::atomic<size_t> count_{0};
    std::thread thread_;
};

// The script of a case that ends in silence, for a client opened with kTimeout: it waits for each
// reply as long as for any answer, as a reply may be slow on a loaded machine, and briefly for the
// silence after the last one. Its receive timeout becomes kShortTimeout once the last reply went
// out, or at once without replies; a read the client began before waits the long time, which
// makes the case slower, never wrong.
inline std::vector<ScriptedPeer::Reply> ending_in_silence(CalHandle *client, std::vector<ScriptedPeer::Reply> script) {
    auto shorten = [client] { EXPECT_EQ(canCalChgHndParams(client, -1, -1, -1, kShortTimeout), CAL_SUCCESS); };
    if (script.empty())
        shorten();
    else
        script.back().after = shorten;
    return script;
}

// The bytes of an abort frame for a multiplexer and code.
inline std::vector<uint8_t> abort_frame(uint32_t mux, uint32_t code) {
    return {0x80,
            static_cast<uint8_t>(mux),
            static_cast<uint8_t>(mux >> 8),
            static_cast<uint8_t>(mux >> 16),
            static_cast<uint8_t>(code),
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code >> 16),
            static_cast<uint8_t>(code >> 24)};
}

// Frames as text for a failure message: identifier, then the length's bytes in hex.
template <typename Frame>
std::string frames_text(const std::vector<Frame> &frames) {
    std::ostringstream out;
    out << std::hex;
    for (const Frame &f : frames) {
        out << " [" << f.id << ":";
        for (int i = 0; i < (f.len & 0x0F) && i < 8; ++i) out << " " << +f.data[i];
        out << "]";
    }
    return out.str();
}

inline uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace praven_test
