#include <gtest/gtest.h>

#include <string>

#include "k719sim/kernel_control.h"
#include "osif.h"

namespace {
struct GateCase {
    ULONG mask;
    ULONG level;
    bool prints;
};

class TraceGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(TraceGate, PrintsWhenLowBitsOfMaskAndLevelEqualTheLevel) {
    sim::kernel::DebugCapture out;
    osif_trace_mask = GetParam().mask;
    LONG n = osif_print(GetParam().level, "message %d\n", 7);
    EXPECT_EQ(out.text(), GetParam().prints ? "message 7\n" : "");
    EXPECT_EQ(n, GetParam().prints ? 10 : 0);
    osif_trace_mask = 0;
}

INSTANTIATE_TEST_SUITE_P(Levels, TraceGate,
                         ::testing::Values(GateCase{0x21, 0x20, true}, GateCase{0x21, 0x21, true},
                                           GateCase{0x21, 0x22, false}, GateCase{0x21, 0x100000, false},
                                           GateCase{0xFFFFFFFF, 0x100000, false}, GateCase{0xFFFFFFFF, 0x440000, false},
                                           GateCase{0xFFFFFFFF, 0x1000, false}, GateCase{0, 0, true},
                                           GateCase{0x21, 0, true}, GateCase{0x80000001, 0x1, true},
                                           GateCase{0x2, 0x1, false}, GateCase{0xFF, 0x80, true}));
}  // namespace

TEST(OsifPrint, TextIsPrintedAsItIsAndCutAt255) {
    sim::kernel::DebugCapture out;
    osif_trace_mask = 0;
    osif_print(0, "%s", "100% sure %d");
    EXPECT_EQ(out.text(), "100% sure %d");
    out.clear();
    std::string longer(300, 'x');
    EXPECT_EQ(osif_print(0, "%s", longer.c_str()), 255);
    EXPECT_EQ(out.text(), std::string(255, 'x'));
}

TEST(OsifPrint, SnprintfTruncatesAndTerminates) {
    char buf[8];
    EXPECT_EQ(osif_snprintf(buf, sizeof buf, "%s", "abcdefghij"), 7);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(osif_snprintf(buf, sizeof buf, "%lu", static_cast<ULONG>(42)), 2);
    EXPECT_STREQ(buf, "42");
    EXPECT_EQ(osif_snprintf(buf, 1, "abc"), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(osif_snprintf(buf, 0, "abc"), 0);
}
