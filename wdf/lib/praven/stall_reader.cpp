#include "stall_reader.h"

#include <algorithm>

namespace praven {
namespace {

// A sub-block's segments follow one another back to back: a gap of this many frame times, and
// at least this long, is a stall.
constexpr uint32_t kStallFrames = 16;
constexpr int32_t kStallFloorMs = 30;

}  // namespace

StallReader::StallReader(CalHandle *h) : h_(h), since_(Clock::now()) {
    if (canIoctl(h->net, CANCMD_GET_RX_TIMEOUT, &timeout_ms_) != TELVO_SUCCESS) return;  // reads as they are
    int32_t stall = std::max(kStallFloorMs, static_cast<int32_t>(kStallFrames * frame_time_us(h) / 1000));
    // At least one stall before the timeout ends the transfer.
    if (timeout_ms_ > 0) stall = std::min(stall, std::max(timeout_ms_ / 2, 1));
    if (timeout_ms_ > 0 && stall >= timeout_ms_) return;
    lowered_ = canIoctl(h->net, CANCMD_SET_RX_TIMEOUT, &stall) == TELVO_SUCCESS;
}

StallReader::~StallReader() { finish(); }

void StallReader::finish() {
    if (lowered_) canIoctl(h_->net, CANCMD_SET_RX_TIMEOUT, &timeout_ms_);
    lowered_ = false;
}

StallReader::Outcome StallReader::read(CanFrame *records, int32_t *count, uint32_t *error) {
    const uint32_t r = canRead(h_->net, records, count, nullptr);
    if (r == TELVO_SUCCESS && *count > 0) {
        since_ = Clock::now();
        return Outcome::frames;
    }
    *count = 0;
    if (canCalMapError(r) != CAL_RX_TIMEOUT && r != TELVO_SUCCESS) {
        *error = r;
        return Outcome::failed;
    }
    if (!lowered_) {
        *error = r;
        return Outcome::silent;
    }
    if (timeout_ms_ > 0 && Clock::now() - since_ >= std::chrono::milliseconds(timeout_ms_)) {
        *error = TELVO_RX_TIMEOUT;
        return Outcome::silent;
    }
    return Outcome::stalled;
}

}  // namespace praven
