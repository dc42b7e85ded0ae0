// The bit-rate descriptions (NUC_BITRATE_INFO) of the search and decoder tests: the controller
// clocks they run at, a description filled with a pattern (to see what a call leaves alone), and
// what every description of a classic bit rate holds besides its timing: it is valid, with no
// flags and no data phase.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "baud.h"

namespace baud_test {

inline constexpr ULONG k80MHz = 80000000;
inline constexpr ULONG k16MHz = 16000000;

inline NUC_BITRATE_INFO filled(UCHAR pattern) {
    NUC_BITRATE_INFO info;
    std::memset(&info, pattern, sizeof(info));
    return info;
}

inline void expect_classic_description(const NUC_BITRATE_INFO &info) {
    EXPECT_EQ(info.status, NUC_BITRATE_STATUS_VALID);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.data_rate, 0u);
    EXPECT_EQ(info.brx_mode, 0);
}

}  // namespace baud_test
