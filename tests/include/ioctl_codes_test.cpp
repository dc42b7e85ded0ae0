// Every request code of the device-control contract against the code the library and the
// driver must agree on, its function number, its name and the checks the driver makes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "k719_ioctl.h"

namespace {

// One row of the contract, written out by hand rather than computed, so that a change in the
// header's formula or table shows up as a difference here. The code and the function number say
// the same thing twice on purpose: each is checked against the other.
struct Expected {
    uint32_t code;     // the value both sides use
    uint32_t function; // function number of that code
    const char* name;
    // Compared as a whole string with what describe() builds, so the words must stand in its order
    // with single spaces between them.
    const char* gates; // "N", "O", "O S", "buffer-first" ..., in<n>, out<n>, rec-in<n>, rec-out<n>
};

// clang-format off
const Expected kExpected[] = {
    {0x8000203C, 0x80F, "CAN_IOC_SET_QUEUES",         "N in8"},
    {0x80002010, 0x804, "CAN_IOC_SET_MODE",           "N in4"},
    {0x80002014, 0x805, "CAN_IOC_SET_TIMEOUTS",       "O in8"},
    {0x80002070, 0x81C, "CAN_IOC_SET_TIMEOUTS2",      "O in8"},
    {0x80002058, 0x816, "CAN_IOC_GET_RX_TIMEOUT",     "O S out4"},
    {0x8000205C, 0x817, "CAN_IOC_GET_TX_TIMEOUT",     "O S out4"},
    {0x80002220, 0x888, "CAN_IOC_NOP",                "O"},
    {0x80002018, 0x806, "CAN_IOC_SEND",               "O S rec-in16"},
    {0x8000207C, 0x81F, "CAN_IOC_SEND_T",             "O S rec-in24"},
    {0x8000208C, 0x823, "CAN_IOC_SEND_X",             "O S rec-in80"},
    {0x8000201C, 0x807, "CAN_IOC_WRITE",              "O S rec-in16"},
    {0x80002080, 0x820, "CAN_IOC_WRITE_T",            "O S rec-in24"},
    {0x80002090, 0x824, "CAN_IOC_WRITE_X",            "O S rec-in80"},
    {0x80002028, 0x80A, "CAN_IOC_TAKE",               "O S rec-in16"},
    {0x80002068, 0x81A, "CAN_IOC_TAKE_T",             "O S rec-in24"},
    {0x80002084, 0x821, "CAN_IOC_TAKE_X",             "O S rec-in80"},
    {0x8000202C, 0x80B, "CAN_IOC_READ",               "O S rec-out16"},
    {0x8000206C, 0x81B, "CAN_IOC_READ_T",             "O S rec-out24"},
    {0x80002088, 0x822, "CAN_IOC_READ_X",             "O S rec-out80"},
    {0x80002050, 0x814, "CAN_IOC_PURGE_RX",           "O"},
    {0x80002054, 0x815, "CAN_IOC_GET_RX_COUNT",       "O out4"},
    {0x80002094, 0x825, "CAN_IOC_GET_TX_FREE",        "O out4"},
    {0x80002204, 0x881, "CAN_IOC_ABORT_RX",           "O"},
    {0x80002208, 0x882, "CAN_IOC_ABORT_TX",           "O"},
    {0x80002008, 0x802, "CAN_IOC_ID_RANGE",           "O S in8"},
    {0x80002074, 0x81D, "CAN_IOC_ID_REGION",          "O S in8"},
    {0x80002078, 0x81E, "CAN_IOC_SET_ACCEPTANCE",     "O S in12"},
    {0x80002060, 0x818, "CAN_IOC_SET_ACC_MASK29",     "O S in4"},
    {0x8000200C, 0x803, "CAN_IOC_SET_BAUD",           "buffer-first O S in4"},
    {0x80002048, 0x812, "CAN_IOC_GET_BAUD",           "O S out4"},
    {0x80002098, 0x826, "CAN_IOC_SET_BAUD_X",         "buffer-first O S in24"},
    {0x8000209C, 0x827, "CAN_IOC_GET_BAUD_X",         "O S out24"},
    {0x80002264, 0x899, "CAN_IOC_GET_BITRATE_INFO",   "O S out40"},
    {0x8000225C, 0x897, "CAN_IOC_SET_BUSLOAD_PERIOD", "O S in4"},
    {0x80002260, 0x898, "CAN_IOC_GET_BUSLOAD_PERIOD", "O S out4"},
    {0x80002268, 0x89A, "CAN_IOC_GET_BUS_STATS",      "O S out80"},
    {0x8000226C, 0x89B, "CAN_IOC_RESET_BUS_STATS",    "O S"},
    {0x80002290, 0x8A4, "CAN_IOC_SET_TIME_OFFSET",    "O S in4"},
    {0x80002294, 0x8A5, "CAN_IOC_GET_TIME_OFFSET",    "O S out4"},
    {0x8000222C, 0x88B, "CAN_IOC_GET_TIMESTAMP",      "O S out8"},
    {0x80002230, 0x88C, "CAN_IOC_GET_TS_FREQ",        "O S out8"},
    {0x800022A0, 0x8A8, "CAN_IOC_TS_CALIB",           "O S out24"},
    {0x800022A4, 0x8A9, "CAN_IOC_TS_CALIB2",          "O S out40"},
    {0x80002270, 0x89C, "CAN_IOC_GET_CTRL_STATE",     "O S out4"},
    {0x8000228C, 0x8A3, "CAN_IOC_CLEAR_ERR_COUNTERS", "O S"},
    {0x80002298, 0x8A6, "CAN_IOC_SET_TXTS_TIMEOUT",   "O S in4"},
    {0x8000229C, 0x8A7, "CAN_IOC_GET_TXTS_TIMEOUT",   "O S out4"},
    {0x800020A0, 0x828, "CAN_IOC_SET_TDC",            "O S in4"},
    {0x800020A4, 0x829, "CAN_IOC_GET_TDC",            "O S out4"},
    {0x800020A8, 0x82A, "CAN_IOC_SET_CORE_BIT",       "O S in4"},
    {0x800020AC, 0x82B, "CAN_IOC_SET_MODE_BITS",      "O S in4"},
    {0x800020B0, 0x82C, "CAN_IOC_GET_MODE_BITS",      "O S out4"},
    {0x800020BC, 0x82F, "CAN_IOC_SET_TERMINATION",    "O S in4"},
    {0x800020C0, 0x830, "CAN_IOC_GET_TERMINATION",    "O S out4"},
    {0x800020B4, 0x82D, "CAN_IOC_SET_IO",             "O S in24"},
    {0x800020B8, 0x82E, "CAN_IOC_GET_IO",             "O S in24 out24"},
    {0x8000220C, 0x883, "CAN_IOC_OBJ_CREATE",         "O S rec-in16"},
    {0x8000221C, 0x887, "CAN_IOC_OBJ_AUTOANSWER_ON",  "O S rec-in16"},
    {0x80002214, 0x885, "CAN_IOC_OBJ_AUTOANSWER_OFF", "O S rec-in16"},
    {0x80002210, 0x884, "CAN_IOC_OBJ_UPDATE",         "O S rec-in16"},
    {0x80002218, 0x886, "CAN_IOC_OBJ_DESTROY",        "O S rec-in16"},
    {0x80002238, 0x88E, "CAN_IOC_OBJ_SCHEDULE",       "O S rec-in32"},
    {0x8000223C, 0x88F, "CAN_IOC_SCHED_START",        "O S"},
    {0x80002240, 0x890, "CAN_IOC_SCHED_STOP",         "O S"},
    {0x80002248, 0x892, "CAN_IOC_OBJ_CREATE_X",       "O S rec-in80"},
    {0x8000224C, 0x893, "CAN_IOC_OBJ_UPDATE_X",       "O S rec-in80"},
    {0x80002200, 0x880, "CAN_IOC_STATUS",             "O in40 out40"},
    {0x80002250, 0x894, "CAN_IOC_GET_INFO",           "O in256 out256"},
    {0x80002234, 0x88D, "CAN_IOC_GET_FEATURES",       "O out4"},
    {0x80002064, 0x819, "CAN_IOC_GET_SERIAL",         "O out4"},
    {0x800022AC, 0x8AB, "CAN_IOC_EI_ALLOC",           "O S out4"},
    {0x800022B0, 0x8AC, "CAN_IOC_EI_FREE",            "O S in4"},
    {0x800022B4, 0x8AD, "CAN_IOC_EI_INFO",            "O S in4 out128"},
    {0x800022B8, 0x8AE, "CAN_IOC_EI_CONFIGURE",       "O S in232"},
    {0x800022BC, 0x8AF, "CAN_IOC_EI_CMD2",            "O S in4"},
    {0x800022C0, 0x8B0, "CAN_IOC_EI_CMD1",            "O S in4"},
    {0x800022C4, 0x8B1, "CAN_IOC_EI_CMD3",            "O S in4"},
    {0x80002284, 0x8A1, "CAN_IOC_FN8A1",              "no-effect O S in8 out8"},
    {0x80002288, 0x8A2, "CAN_IOC_FN8A2",              "no-effect O S in8 out8"},
    {0x80002020, 0x808, "CAN_IOC_OBJ_UPDATE_LEGACY",  "not-served in16"},
    {0x800021E4, 0x879, "CAN_IOC_ID_ADD_ALT",         "not-served in4"},
    {0x80002244, 0x891, "CAN_IOC_INFO_EXT",           "not-served in508 out508"},
    {0x80002254, 0x895, "CAN_IOC_OBJ_X_895",          "not-served in80"},
};
// clang-format on

std::string describe(const k719::IocEntry& e) {
    // Turns a table entry into the notation of the expectation: first the kind, then the gates,
    // the fixed sizes and last the record sizes. For CAN_IOC_SET_BAUD this gives "buffer-first O S
    // in4". A new gate flag needs a word here, or the tests cannot see it.
    std::string s;
    // The space goes before a word and only when one is already there, so the result has none at
    // either end.
    auto add = [&s](const std::string& w) { s += (s.empty() ? "" : " ") + w; };
    // Only these two kinds get a word; an entry of another kind starts directly with its gates.
    if (e.kind == k719::IocKind::NoEffect) add("no-effect");
    if (e.kind == k719::IocKind::NotServed) add("not-served");
    if (e.gates & k719::kGateBufferFirst) add("buffer-first");
    if (e.gates & k719::kGateNotOpen) add("N");
    if (e.gates & k719::kGateOpen) add("O");
    if (e.gates & k719::kGateUsable) add("S");
    // A minimum of zero is left out, so a row without "in" or "out" states that the entry asks for
    // no such buffer size.
    if (e.in_min) add("in" + std::to_string(e.in_min));
    if (e.out_min) add("out" + std::to_string(e.out_min));
    // Both directions print the same record field; an entry has one record size, whichever way the
    // records go.
    if (e.gates & k719::kRecordsIn) add("rec-in" + std::to_string(e.record));
    if (e.gates & k719::kRecordsOut) add("rec-out" + std::to_string(e.record));
    return s;
}

TEST(IoctlCodes, EveryCodeHasItsValueFunctionNameAndGates) {
    for (const Expected& x : kExpected) {
        // Adds the row's name to each failure message, since the line number is the same for every
        // row.
        SCOPED_TRACE(x.name);
        const k719::IocEntry* e = k719::ioc_find(x.code);
        // An assertion rather than an expectation because e is dereferenced next. It leaves the
        // whole test, so the rows after a missing code are not checked in that run.
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, x.name);
        // Checked in both directions: 0x8000203C must give function 0x80F, and 0x80F shifted left
        // by 2 is 0x203C, which with the device type makes the code again.
        EXPECT_EQ(k719::ioc_function(x.code), x.function);
        EXPECT_EQ(CAN_IOC_CODE(x.function), x.code);
        EXPECT_EQ(describe(*e), x.gates);
    }
}

// Compares the two lists as sets, so a code missing from the table and one that only the table has
// both fail, whatever the order of the entries.
TEST(IoctlCodes, TableHoldsExactlyTheContractsCodes) {
    std::set<uint32_t> expected;
    for (const Expected& x : kExpected) expected.insert(x.code);
    // A row pasted twice would vanish in the set; this stops the test before the comparison is
    // made with a faulty expectation.
    ASSERT_EQ(expected.size(), std::size(kExpected)) << "duplicate code in the expectation";
    std::set<uint32_t> table;
    for (const k719::IocEntry& e : k719::ioc_table()) table.insert(e.code);
    EXPECT_EQ(table, expected);
    // The set hides a code that the table holds twice, but the count does not.
    EXPECT_EQ(k719::ioc_table().size(), std::size(kExpected));
}

// Takes each code apart: device type in bits 16 to 31, access in 14 and 15, function in 2 to 13,
// method in 0 and 1. This goes over the table itself, so a new entry is covered without a row
// being named here.
TEST(IoctlCodes, CodesAreBufferedAnyAccessOfDeviceType8000) {
    for (const k719::IocEntry& e : k719::ioc_table()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.code >> 16, 0x8000u);
        EXPECT_EQ((e.code >> 14) & 3u, 0u) << "access";
        EXPECT_EQ(e.code & 3u, 0u) << "method";
        // The lowest and highest function numbers of the contract. Not every number between them
        // is in use, so this is only a range; a code beyond it needs the limits moved.
        EXPECT_GE(k719::ioc_function(e.code), 0x802u);
        EXPECT_LE(k719::ioc_function(e.code), 0x8B1u);
    }
}

TEST(IoctlCodes, FormulaMatchesThePlatformLayout) {
    // Device type, function, method and access each land in their own bits.
    EXPECT_EQ(K719_CTL_CODE(0x8000, 0x802, 0, 0), 0x80002008u);
    // Method and access differ, so swapping them would show: 0x0022 goes to the top half, access 1
    // adds 0x4000, function 1 adds 4 and method 3 adds 3, together 0x00224007.
    EXPECT_EQ(K719_CTL_CODE(0x0022, 0x001, 3, 1), 0x00224007u);
    // The largest function number fills its twelve bits, 0x3FFC, without touching its neighbours:
    // with access 3 (0xC000) and method 2 the low half is 0xFFFE.
    EXPECT_EQ(K719_CTL_CODE(0x0001, 0xFFF, 2, 3), 0x0001FFFEu);
    // Checked by the compiler, which also proves that the macro is a constant expression.
    static_assert(CAN_IOC_CODE(0x8B1) == 0x800022C4u);
}

TEST(IoctlCodes, UnknownCodesAreNotFound) {
    // Near misses: functions 0x801 and 0x8B2 lie just outside the range, and the last four are
    // function 0x802 with method 1, method 2, access 1 and device type 1. The lookup must
    // therefore compare the whole code and not just the function number.
    const uint32_t unknown[] = {0, 0x80002004, 0x800022C8, 0x80002009, 0x8000200A, 0x80006008, 0x00012008};
    for (uint32_t code : unknown) {
        EXPECT_EQ(k719::ioc_find(code), nullptr) << std::hex << code;
        EXPECT_EQ(k719::ioc_name(code), nullptr) << std::hex << code;
    }
}

// The path format takes the net twice, the link and name formats once. The numbers are unsigned
// because that is what the hex conversion expects.
TEST(IoctlCodes, DevicePathsFormatTheNetInUpperCaseHex) {
    char buf[64];
    std::snprintf(buf, sizeof buf, CAN_DEVICE_PATH_FORMAT, 0xABu, 0xABu);
    EXPECT_STREQ(buf, "\\\\.\\CANAB\\AB");
    std::snprintf(buf, sizeof buf, CAN_DEVICE_LINK_FORMAT, 0x1Fu);
    EXPECT_STREQ(buf, "\\DosDevices\\CAN1F");
    // A net below 0x10 gets a single digit, without a leading zero.
    std::snprintf(buf, sizeof buf, CAN_DEVICE_NAME_FORMAT, 8u);
    EXPECT_STREQ(buf, "\\Device\\CAN8");
}

}  // namespace
