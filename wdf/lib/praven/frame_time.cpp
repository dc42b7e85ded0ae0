// The time a frame takes on the bus, by the net's bit rate: what the block transfers wait for a
// stalled sub-block and for room in the transmit queue is measured in it.
#include <array>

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

}  // namespace praven
