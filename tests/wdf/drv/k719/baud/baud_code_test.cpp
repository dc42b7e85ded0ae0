// Conversions between baud codes and the extended record CanBitrateX.
#include <gtest/gtest.h>

#include <cstring>

#include "baud.h"
#include "k719_test/bitrate_records.h"

namespace {

using namespace k719_test;

// Checks both directions between a 32-bit baud code and a CanBitrateX record. Tables of inputs go
// through baud_code_from_desc or baud_desc_from_code, and outputs are filled with junk in the
// table tests so that a field left unwritten shows up. The round-trip test then chains the two
// functions, and the last test pins which codes count as auto-baud. In a code, bit 31 marks a
// register word, bit 30 listen-only, bit 29 a numeric rate and bit 28 self test; a code with
// neither bit 31 nor bit 29 is a table index, apart from the special values.
constexpr USHORT kListen = CAN_BRX_FLAG_LISTEN_ONLY;
constexpr USHORT kSelf = CAN_BRX_FLAG_SELF_TEST;
constexpr USHORT kTriple = CAN_BRX_FLAG_TRIPLE_SAMPLING;
constexpr USHORT kData = CAN_BRX_FLAG_DATA_PHASE;

TEST(BaudCodeFromDesc, Conversions) {
    struct Case {
        const char *what;
        CanBitrateX desc;
        ULONG code;
        NTSTATUS status;
    };
    // Timing fields are stored minus one: prescaler 8 gives 0x007, TSEG1 16 gives 0xF at bit 12,
    // TSEG2 3 gives 2 at bit 20, jump width 1 gives 0 at bit 25, together 0x8020F007. Triple
    // sampling is bit 27, so with jump width 2 the top byte becomes 0x8A. Raw 0xF0001234 loses its
    // own top four bits before bit 31 is set, so stray flags in a register value cannot reach the
    // code.
    const Case cases[] = {
        {"none replaces the flags", record(CAN_BRX_MODE_NONE, kListen | kSelf), 0x7FFFFFFF, STATUS_SUCCESS},
        {"index", index_record(4), 0x00000004, STATUS_SUCCESS},
        {"index, listen-only", index_record(4, kListen), 0x40000004, STATUS_SUCCESS},
        {"index, self test", index_record(16, kSelf), 0x10000010, STATUS_SUCCESS},
        {"raw keeps bits 0..27", raw_record(0xF0001234), 0x80001234, STATUS_SUCCESS},
        {"raw, both flags", raw_record(0x0020F807, kListen | kSelf), 0xD020F807, STATUS_SUCCESS},
        {"timing", timing_record(8, 16, 3, 1), 0x8020F007, STATUS_SUCCESS},
        {"timing, triple sampling", timing_record(8, 16, 3, 2, kTriple), 0x8A20F007, STATUS_SUCCESS},
        {"timing, largest fields", timing_record(2048, 256, 32, 4), 0x87FFF7FF, STATUS_SUCCESS},
        {"timing, listen-only", timing_record(1, 1, 1, 1, kListen), 0xC0000000, STATUS_SUCCESS},
        {"rate", rate_record(500000), 0x2007A120, STATUS_SUCCESS},
        {"rate, self test", rate_record(500000, kSelf), 0x3007A120, STATUS_SUCCESS},
        {"largest rate", rate_record(0xFFFFFF), 0x20FFFFFF, STATUS_SUCCESS},
        {"auto-baud", record(CAN_BRX_MODE_AUTO, 0), 0x00FFFFFE, STATUS_SUCCESS},
        {"auto-baud replaces the flags", record(CAN_BRX_MODE_AUTO, kListen), 0x00FFFFFE, STATUS_SUCCESS},
        {"data phase asks for the CAN FD path", index_record(2, kData | kListen), 0x40000002, STATUS_UNSUCCESSFUL},
        {"data phase, timing", timing_record(8, 16, 3, 1, kData), 0x8020F007, STATUS_UNSUCCESSFUL},
        {"unknown mode", record(6, 0), 0x00FFFFFD, STATUS_INVALID_PARAMETER},
        {"unknown mode with data phase", record(0xFFFF, kData), 0x00FFFFFD, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        // A value that no case expects, so the refused cases also prove that the code is written
        // and not just left alone.
        ULONG code = 0x12345678;
        EXPECT_EQ(baud_code_from_desc(&c.desc, &code), c.status) << c.what;
        EXPECT_EQ(code, c.code) << c.what << std::hex << " got 0x" << code;
    }
}

// Timing fields and rates that do not fit their bits of the code would change neighbouring
// fields; they are refused.
TEST(BaudCodeFromDesc, FieldsThatDoNotFitAreRefused) {
    // One step past each limit spills into a neighbour: prescaler 2049 is stored as 2048 and sets
    // bit 11, TSEG1 257 reaches TSEG2's bit 20, TSEG2 33 reaches the jump width's bit 25, and jump
    // width 5 reaches the triple-sampling bit 27. A zero field would wrap when one is subtracted.
    // Rates must stay within 24 bits, so 0xFFFFFF is the largest.
    const CanBitrateX cases[] = {
        timing_record(0, 16, 3, 1),    timing_record(2049, 16, 3, 1), timing_record(8, 0, 3, 1),
        timing_record(8, 257, 3, 1),   timing_record(8, 16, 0, 1),    timing_record(8, 16, 33, 1),
        timing_record(8, 16, 3, 0),    timing_record(8, 16, 3, 5),    timing_record(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF),
        rate_record(0x1000000),        rate_record(0xFFFFFFFF),
    };
    for (const CanBitrateX &desc : cases) {
        ULONG code = 0;
        EXPECT_EQ(baud_code_from_desc(&desc, &code), STATUS_INVALID_PARAMETER)
            << desc.nominal.timing.brp << " " << desc.nominal.timing.tseg1 << " " << desc.nominal.timing.tseg2 << " "
            << desc.nominal.timing.sjw;
        // A refused record still yields a defined code, so a caller that goes on to report the
        // code never shows a stale one.
        EXPECT_EQ(code, CAN_BAUD_EXTENDED);
    }
    ULONG code = 0;
    // A null pointer on either side is refused with a status and must not be dereferenced.
    EXPECT_EQ(baud_code_from_desc(nullptr, &code), STATUS_INVALID_PARAMETER);
    const CanBitrateX desc = index_record(2);
    EXPECT_EQ(baud_code_from_desc(&desc, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(BaudDescFromCode, Conversions) {
    struct Case {
        ULONG code;
        USHORT mode;
        USHORT flags;
        ULONG value;  // index, register value or rate
    };
    // The special codes have to be recognised before the flag bits are split off: 0x7FFFFFFF has
    // bits 28 to 30 set, yet gives mode none with no flags. For 0x7007A120 the top digit 7 means
    // listen-only, rate and self test, which leaves 0x7A120, or 500000.
    const Case cases[] = {
        {0x7FFFFFFF, CAN_BRX_MODE_NONE, 0, 0},
        {0x00FFFFFE, CAN_BRX_MODE_AUTO, 0, 0},
        // Auto-baud with listen-only stays auto-baud.
        {0x40FFFFFE, CAN_BRX_MODE_AUTO, kListen, 0},
        {0x00000004, CAN_BRX_MODE_INDEX, 0, 4},
        {0x40000010, CAN_BRX_MODE_INDEX, kListen, 16},
        {0x10000002, CAN_BRX_MODE_INDEX, kSelf, 2},
        {0x8020F807, CAN_BRX_MODE_RAW, 0, 0x0020F807},
        {0xD020F807, CAN_BRX_MODE_RAW, kListen | kSelf, 0x0020F807},
        {0x8FFFFFFF, CAN_BRX_MODE_RAW, 0, 0x0FFFFFFF},
        {0x2007A120, CAN_BRX_MODE_RATE, 0, 500000},
        {0x7007A120, CAN_BRX_MODE_RATE, kListen | kSelf, 500000},
        // A numeric rate whose low bits look like auto-baud is still a rate.
        {0x20FFFFFE, CAN_BRX_MODE_RATE, 0, 0xFFFFFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        CanBitrateX desc;
        // Junk in the record and in the register set makes the zero checks below meaningful: the
        // conversion must clear what it does not use.
        std::memset(&desc, 0xAB, sizeof(desc));
        NUC_FD_REGSET regs{1, 2, 3, 4};
        baud_desc_from_code(c.code, &desc, &regs);
        EXPECT_EQ(desc.mode, c.mode);
        EXPECT_EQ(desc.flags, c.flags);
        EXPECT_EQ(desc.tdc_mode | desc.tdc_offset | desc.tdc_value | desc.tdc_filter, 0);
        switch (c.mode) {
        case CAN_BRX_MODE_INDEX:
            EXPECT_EQ(desc.nominal.index, c.value);
            // The index fills only the low two bytes, so the upper half of the 32-bit value must
            // be cleared separately.
            EXPECT_EQ(desc.nominal.raw[2] | desc.nominal.raw[3], 0);
            break;
        case CAN_BRX_MODE_RAW:
            EXPECT_EQ(desc.nominal.reg, c.value);
            break;
        case CAN_BRX_MODE_RATE:
            EXPECT_EQ(desc.nominal.rate, c.value);
            break;
        default:
            // Modes none and auto carry no value.
            EXPECT_EQ(desc.nominal.reg, 0u);
            break;
        }
        const UCHAR zero[8] = {};
        EXPECT_EQ(std::memcmp(desc.nominal.raw + 4, zero, 4), 0);
        EXPECT_EQ(std::memcmp(desc.data.raw, zero, 8), 0);
        // The register set takes the whole code, flag bits included, and its data word says that
        // there is no data phase.
        EXPECT_EQ(regs.nominal, c.code);
        EXPECT_EQ(regs.data, BAUD_FD_DATA_NONE);
        EXPECT_EQ(regs.flags, 0u);
        EXPECT_EQ(regs.tdc, 0u);
    }
}

// A classic code survives the way through the extended record and back.
TEST(BaudDescFromCode, RoundTrip) {
    // Covers the special values, indexes, register words and rates, with and without flags;
    // 0x50000002 is index 2 with listen-only and self test.
    for (ULONG code : {0x7FFFFFFFu, 0x00FFFFFEu, 0x00000000u, 0x40000004u, 0x10000010u, 0x8020F807u, 0xD020F807u,
                       0x2007A120u, 0x50000002u}) {
        CanBitrateX desc{};
        NUC_FD_REGSET regs{};
        baud_desc_from_code(code, &desc, &regs);
        ULONG back = 0;
        ASSERT_EQ(baud_code_from_desc(&desc, &back), STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(back, code) << std::hex << code;
    }
    // Auto-baud with listen-only comes back as auto-baud; the record itself keeps the flag.
    CanBitrateX desc{};
    NUC_FD_REGSET regs{};
    baud_desc_from_code(0x40FFFFFE, &desc, &regs);
    ULONG back = 0;
    ASSERT_EQ(baud_code_from_desc(&desc, &back), STATUS_SUCCESS);
    EXPECT_EQ(back, 0x00FFFFFEu);
}

// Only the listen-only bit is ignored in the comparison. With bit 29 the same low bits are a rate
// of 0xFFFFFE, and with bit 31 they are a register word.
TEST(BaudCode, AutoBaudCodes) {
    EXPECT_TRUE(baud_is_autobaud(0x00FFFFFE));
    EXPECT_TRUE(baud_is_autobaud(0x40FFFFFE));
    EXPECT_FALSE(baud_is_autobaud(0x20FFFFFE));
    EXPECT_FALSE(baud_is_autobaud(0x80FFFFFE));
    EXPECT_FALSE(baud_is_autobaud(0x00FFFFFD));
    EXPECT_FALSE(baud_is_autobaud(0x7FFFFFFF));
}

}  // namespace
