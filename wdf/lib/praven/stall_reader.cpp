#include "stall_reader.h"

#include <algorithm>
#include <limits>

namespace praven {
namespace {

// A sub-block's segments follow one another back to back: a gap of this many frame times, and
// at least this long, is a stall.
constexpr uint32_t kStallFrames = 16;
constexpr int32_t kStallFloorMs = 30;
// A silence is a stall when it lasts this many times the longest one seen between frames.
constexpr int32_t kPaceFactor = 4;
// Before the pace is known, without a receive timeout to take half of: no steady sender is
// silent for this long between two segments.
constexpr int32_t kUnknownPaceMs = 1000;

}  // namespace

StallReader::StallReader(CalHandle *h) : h_(h), since_(Clock::now()), last_frames_(since_) {
    if (canIoctl(h->net, CANCMD_GET_RX_TIMEOUT, &timeout_ms_) != TELVO_SUCCESS) return;  // reads as they are
    can_lower_ = true;
    base_ms_ = std::max(kStallFloorMs, static_cast<int32_t>(kStallFrames * frame_time_us(h) / 1000));
}

StallReader::~StallReader() {
    if (lowered_ms_ != 0) canIoctl(h_->net, CANCMD_SET_RX_TIMEOUT, &timeout_ms_);
}

void StallReader::restart() {
    since_ = Clock::now();
    sub_block_begun_ = false;
}

int32_t StallReader::stall_ms() const {
    int32_t stall = timeout_ms_ > 0 ? timeout_ms_ / 2 : kUnknownPaceMs;
    if (paced_) {
        const auto pace = std::chrono::ceil<std::chrono::milliseconds>(pace_).count();
        const int64_t longest = std::numeric_limits<int32_t>::max();
        stall = static_cast<int32_t>(std::max<int64_t>(base_ms_, std::min<int64_t>(kPaceFactor * pace, longest)));
    }
    // At least one stall before the timeout ends the transfer.
    if (timeout_ms_ > 0) stall = std::min(stall, std::max(timeout_ms_ / 2, 1));
    return stall;
}

StallReader::Outcome StallReader::read(CanFrame *records, int32_t *count, uint32_t *error) {
    if (can_lower_) {
        int32_t stall = stall_ms();
        if (timeout_ms_ > 0 && stall >= timeout_ms_) stall = 0;  // too short a timeout to lower
        if (stall != lowered_ms_) {
            int32_t value = stall != 0 ? stall : timeout_ms_;
            if (canIoctl(h_->net, CANCMD_SET_RX_TIMEOUT, &value) == TELVO_SUCCESS) lowered_ms_ = stall;
        }
    }
    const uint32_t r = canRead(h_->net, records, count, nullptr);
    const Clock::time_point now = Clock::now();
    if (r == TELVO_SUCCESS && *count > 0) {
        pace_ = std::max(pace_, now - last_frames_);
        if (sub_block_begun_) paced_ = true;
        sub_block_begun_ = true;
        last_frames_ = since_ = now;
        return Outcome::frames;
    }
    *count = 0;
    if (canCalMapError(r) != CAL_RX_TIMEOUT && r != TELVO_SUCCESS) {
        *error = r;
        return Outcome::failed;
    }
    if (lowered_ms_ == 0) {
        *error = r;
        return Outcome::silent;
    }
    if (timeout_ms_ > 0 && now - since_ >= std::chrono::milliseconds(timeout_ms_)) {
        *error = TELVO_RX_TIMEOUT;
        return Outcome::silent;
    }
    return Outcome::stalled;
}

}  // namespace praven
