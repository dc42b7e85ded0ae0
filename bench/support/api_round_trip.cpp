#include "k719_bench/api_round_trip.h"

namespace k719_bench {

std::vector<CanFrame> numbered_frames(size_t count) {
    std::vector<CanFrame> frames(count);
    for (size_t i = 0; i < count; ++i) {
        frames[i].id = static_cast<uint32_t>(0x100 + (i & 0xFF));
        frames[i].len = 8;
    }
    return frames;
}

bool write_frames(benchmark::State &state, CAN_HANDLE writer, std::vector<CanFrame> &out) {
    const auto count = static_cast<int32_t>(out.size());
    int32_t n = count;
    if (canWrite(writer, out.data(), &n, nullptr) != TELVO_SUCCESS || n != count) {
        state.SkipWithError("the write failed");
        return false;
    }
    return true;
}

bool receive_frames(benchmark::State &state, CAN_HANDLE reader, std::vector<CanFrame> &in, Receive how) {
    const auto count = static_cast<int32_t>(in.size());
    int32_t got = 0;
    while (got < count) {
        int32_t m = count - got;
        const uint32_t r = how == Receive::read ? canRead(reader, in.data() + got, &m, nullptr)
                                                : canTake(reader, in.data() + got, &m);
        if (r != TELVO_SUCCESS) {
            state.SkipWithError(how == Receive::read ? "the read failed" : "the take failed");
            return false;
        }
        got += m;
    }
    return true;
}

}  // namespace k719_bench
