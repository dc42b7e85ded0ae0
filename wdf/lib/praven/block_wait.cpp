// The wait of a block receiver after a sequence error: the rest of the broken sub-block passes
// and is dropped before the receiver acknowledges what it has.
#include <array>
#include <chrono>
#include <thread>

#include "block_transfer.h"

namespace praven {
namespace {

// Microseconds per frame by bit-rate table index.
constexpr std::array<uint32_t, 15> kFrameTime = {130,  200,  260,  400,  520,   800,  1040, 1300,
                                                 2000, 2600, 5000, 6500, 10000, 13000, 150};
constexpr uint32_t kUnknownFrameTime = 2600;

}  // namespace

uint32_t frame_time_us(CalHandle *h) {
    uint32_t baud = 0;
    if (canGetBaudrate(h->net, &baud) == TELVO_SUCCESS && baud < kFrameTime.size()) return kFrameTime[baud];
    return kUnknownFrameTime;
}

uint32_t canCalWaitFrames(CalHandle *h, int frames) {
    const uint64_t ms = static_cast<uint64_t>(frames) * frame_time_us(h) / 1000 + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return flush_rx(h);
}

}  // namespace praven
