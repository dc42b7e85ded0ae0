// The reads of a block receiver, which must notice a sub-block that stalls (its last segment
// lost, say) long before the receive timeout ends the transfer: while it reads, the handle's
// receive timeout is lowered to the stall interval, and the silence is measured against the
// handle's own timeout here. The handle's timeout is set back when the reader goes.
//
// The stall interval follows the sender's pace: a silence is a stall only when it is several
// times longer than the longest one seen between frames of this transfer, so that a sender that
// is slow but steady is not cut short at every segment. Until a silence between two segments of
// one sub-block has been seen, the pace is unknown, and only a long silence counts.
#pragma once

#include <chrono>

#include "block_transfer.h"

namespace praven {

class StallReader {
public:
    explicit StallReader(CalHandle *h);
    ~StallReader();
    StallReader(const StallReader &) = delete;
    StallReader &operator=(const StallReader &) = delete;

    enum class Outcome {
        frames,   // one or more records read
        stalled,  // nothing for the stall interval
        silent,   // nothing for the handle's receive timeout
        failed,   // the read failed otherwise (telvo's result in `error`)
    };
    // Reads up to *count records (*count: how many came).
    Outcome read(CanFrame *records, int32_t *count, uint32_t *error);
    // The receiver sent something the sender answers (an acknowledgement): the receive timeout
    // runs from now, and the next frames begin a new sub-block.
    void restart();

private:
    using Clock = std::chrono::steady_clock;
    // The stall interval in milliseconds by what is known of the sender's pace.
    int32_t stall_ms() const;
    CalHandle *h_;
    int32_t timeout_ms_ = 0;     // the handle's receive timeout (0: none)
    int32_t base_ms_ = 0;        // the stall interval of a sender that keeps pace with the bus
    int32_t lowered_ms_ = 0;     // what the handle's timeout is lowered to (0: not lowered)
    bool can_lower_ = false;     // the handle's timeout could be read, so it can be set back
    Clock::duration pace_{};     // the longest silence before frames came, in this transfer
    bool paced_ = false;         // a silence between two segments of one sub-block was seen
    bool sub_block_begun_ = false;  // frames came since the last restart
    Clock::time_point since_;    // the last frames or restart: the receive timeout runs from here
    Clock::time_point last_frames_;
};

}  // namespace praven
