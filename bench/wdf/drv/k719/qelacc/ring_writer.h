// A CAN core's ring in host memory filled as the FPGA fills it: messages into the slots, then the
// counter word, for benchmarks that run the ring handler without the FPGA.
#pragma once

#include "qelacc.h"

namespace qelacc_bench {

class RingWriter {
public:
    explicit RingWriter(BM_RING_HOST &ring) : ring_(ring) {}
    void put(const BM_MSG &msg) {
        ring_.ring[count_ & BM_COUNTER_INDEX] = msg;
        count_ = (count_ + 1) & 0x7FFFFFFF;
    }
    void publish() { WriteULongRelease(ring_.counter, count_); }

private:
    BM_RING_HOST &ring_;
    ULONG count_ = 0;
};

}  // namespace qelacc_bench
