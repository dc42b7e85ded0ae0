// The reads of a block receiver, which must notice a sub-block that stalls (its last segment
// lost, say) long before the receive timeout ends the transfer: while it reads, the handle's
// receive timeout is lowered to the stall interval, and the silence is measured against the
// handle's own timeout here. The handle's timeout is set back when the reader goes.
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
    // The receive timeout runs from now (the receiver sent something the sender answers).
    void restart() { since_ = Clock::now(); }
    // Sets the handle's receive timeout back now, for reads of the handle's own after this.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    CalHandle *h_;
    int32_t timeout_ms_ = 0;  // the handle's receive timeout (0: none)
    bool lowered_ = false;    // the handle's timeout was lowered to the stall interval
    Clock::time_point since_;
};

}  // namespace praven
