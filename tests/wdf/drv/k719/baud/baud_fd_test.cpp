// CAN FD timing: the timing table and the encoding of CanBitrateX, in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "baud.h"
#include "k719_test/bitrate_records.h"

namespace {

using namespace k719_test;

// Checks CAN FD timing at 80 MHz from the table up to the full encoder. baud_fd_table_lookup turns
// a class (nominal rate) and a row (data rate) into two register words, and baud_fd_encode_clock
// accepts an index, rate or timing record and fills a register set plus optional details. The
// expected words are written out in maps that the table and encoder tests share, so a changed
// table entry must be changed here too. The later tests cover field limits, flags, delay
// compensation and refused modes.
constexpr ULONG k80MHz = 80000000;
constexpr USHORT kData = CAN_BRX_FLAG_DATA_PHASE;

// Bytes from the top are jump width, TSEG2, prescaler and TSEG1, each stored minus one. 0x0F0F013E
// is jump width 16, TSEG2 16, prescaler 2 and TSEG1 63: 1 + 63 + 16 = 80 quanta of 2 clocks, so
// 500 kbit/s at 80 MHz.
const std::map<ULONG, ULONG> kNominalWords = {{0, 0x0707011E}, {2, 0x0F0F013E}, {4, 0x0F0F033E}};
const std::map<ULONG, ULONG> kClassRates = {{0, 1000000}, {2, 500000}, {4, 250000}};
// Rows 17 and up carry on after the last index of the classic rate table, which ends at 16.
const std::map<ULONG, ULONG> kRowRates = {{0, 1000000},  {2, 500000},  {17, 2000000}, {18, 4000000},
                                          {19, 5000000}, {20, 8000000}, {21, 10000000}};
// {class, row} -> data word
const std::map<std::pair<ULONG, ULONG>, ULONG> kDataWords = {
    {{4, 0}, 0x0303030E},  {{2, 0}, 0x0707011E},  {{0, 0}, 0x0707011E},  {{4, 2}, 0x0707031E},
    {{4, 17}, 0x01010306}, {{2, 17}, 0x0303010E}, {{0, 17}, 0x0303010E}, {{4, 18}, 0x00000302},
    {{2, 18}, 0x01010106}, {{0, 18}, 0x01010106}, {{4, 19}, 0x00000301}, {{2, 19}, 0x01010104},
    {{0, 19}, 0x01010104}, {{2, 20}, 0x00000102}, {{0, 20}, 0x00000102}, {{2, 21}, 0x00000101},
    {{0, 21}, 0x00000101},
};

TEST(BaudFdTable, EveryClassAndRow) {
    // The ranges run past the classes and rows in use and include the gaps between them, so
    // lookups that must miss are checked as well.
    for (ULONG cls = 0; cls <= 6; ++cls) {
        for (ULONG row = 0; row <= 23; ++row) {
            // 7 and 9 are marks that the lookup must not touch. On a miss the nominal and data
            // words must also keep these starting values.
            NUC_FD_REGSET regs{0x80000000u, BAUD_FD_DATA_NONE, 7, 9};
            baud_fd_table_lookup(cls, row, &regs);
            const auto word = kDataWords.find({cls, row});
            if (word == kDataWords.end()) {
                EXPECT_EQ(regs.nominal, 0x80000000u) << cls << " " << row;
                EXPECT_EQ(regs.data, BAUD_FD_DATA_NONE) << cls << " " << row;
            } else {
                EXPECT_EQ(regs.nominal, 0x80000000u | kNominalWords.at(cls)) << cls << " " << row;
                EXPECT_EQ(regs.data, word->second) << cls << " " << row;
            }
            EXPECT_EQ(regs.flags, 7u);
            EXPECT_EQ(regs.tdc, 9u);
        }
    }
    // There is nothing to compare here: a null register set just has to be tolerated.
    baud_fd_table_lookup(2, 17, nullptr);
}

TEST(BaudFdTable, OrsTheNominalWord) {
    // Bits 30 and 31 set beforehand survive because the nominal word is merged in, whereas the old
    // data word is replaced completely.
    NUC_FD_REGSET regs{0xC0000000u, 0x12345678, 0, 0};
    baud_fd_table_lookup(2, 17, &regs);
    EXPECT_EQ(regs.nominal, 0xCF0F013Eu);
    EXPECT_EQ(regs.data, 0x0303010Eu);
}

// Each word of the table produces its class's and row's rate at 80 MHz, through the index and
// the rate forms of the record alike.
TEST(BaudFdEncode, TableWordsProduceTheirRates) {
    for (const auto &[key, data_word] : kDataWords) {
        const auto [cls, row] = key;
        SCOPED_TRACE(testing::Message() << "class " << cls << ", row " << row);
        const CanBitrateX by_index = fd_index(USHORT(cls), USHORT(row));
        NUC_FD_REGSET regs{};
        NUC_BITRATE_INFO info{};
        ASSERT_EQ(baud_fd_encode_clock(k80MHz, &by_index, &regs, &info), STATUS_SUCCESS);
        EXPECT_EQ(regs.nominal, 0x80000000u | kNominalWords.at(cls));
        EXPECT_EQ(regs.data, data_word);
        EXPECT_EQ(info.status, 0u);
        EXPECT_EQ(info.rate, kClassRates.at(cls));
        EXPECT_EQ(info.data_rate, kRowRates.at(row));
        EXPECT_EQ(info.brx_mode, CAN_BRX_MODE_INDEX);

        // Lower rows can be reached by index only. A record that asks for 1 Mbit/s data by rate is
        // refused, although row 0 holds words for it.
        if (row >= 17) {
            const CanBitrateX by_rate = fd_rate(kClassRates.at(cls), kRowRates.at(row));
            NUC_FD_REGSET regs2{};
            NUC_BITRATE_INFO info2{};
            ASSERT_EQ(baud_fd_encode_clock(k80MHz, &by_rate, &regs2, &info2), STATUS_SUCCESS);
            // The register sets must match to the byte; the details are compared field by field
            // because brx_mode names the form that was used.
            EXPECT_EQ(std::memcmp(&regs, &regs2, sizeof(regs)), 0);
            EXPECT_EQ(info2.rate, info.rate);
            EXPECT_EQ(info2.data_rate, info.data_rate);
            EXPECT_EQ(info2.brx_mode, CAN_BRX_MODE_RATE);
        }
    }
}

TEST(BaudFdEncode, Details) {
    CanBitrateX desc = fd_rate(500000, 2000000);
    NUC_FD_REGSET regs{};
    NUC_BITRATE_INFO info;
    // Junk in the details shows that each field checked below is really written, the zero ones
    // included.
    std::memset(&info, 0xCC, sizeof(info));
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, &info), STATUS_SUCCESS);
    EXPECT_EQ(regs.nominal, 0x8F0F013Eu);
    EXPECT_EQ(regs.data, 0x0303010Eu);
    EXPECT_EQ(regs.flags, ULONG(kData));
    EXPECT_EQ(regs.tdc, 0u);
    // Unlike the classic decoder, which leaves baud_code to the caller, the FD encoder sets it
    // itself.
    EXPECT_EQ(info.baud_code, CAN_BAUD_EXTENDED);
    EXPECT_EQ(info.status, 0u);
    EXPECT_EQ(info.rate, 500000u);
    EXPECT_EQ(info.clock, k80MHz);
    EXPECT_EQ(info.ctrl_type, BAUD_CTRL_CAN_CORE);
    // The sync quantum counts as before the sample point: 1 + 63 = 64, then 16 after it. The data
    // phase has 1 + 15 = 16 and 4, so 20 quanta of 2 clocks make 2 Mbit/s.
    EXPECT_EQ(info.tq_before, 64);
    EXPECT_EQ(info.tq_after, 16);
    EXPECT_EQ(info.sjw, 16);
    EXPECT_EQ(info.deviation, 0);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.data_rate, 2000000u);
    EXPECT_EQ(info.data_tq_before, 16);
    EXPECT_EQ(info.data_tq_after, 4);
    EXPECT_EQ(info.data_sjw, 4);
    EXPECT_EQ(info.brx_mode, CAN_BRX_MODE_RATE);
    EXPECT_EQ(info.reg, 0x8F0F013Eu);
}

TEST(BaudFdEncode, RatesWithoutWords) {
    struct Case {
        ULONG nominal;
        ULONG data;
        NTSTATUS status;
    };
    // Both rates must be known and their pair must have a data word: 8 Mbit/s works with 500
    // kbit/s but not with 250 kbit/s, and 125 kbit/s has no class at all.
    const Case cases[] = {
        {250000, 8000000, STATUS_INVALID_PARAMETER}, {500000, 8000000, STATUS_SUCCESS},
        {250000, 10000000, STATUS_INVALID_PARAMETER}, {125000, 2000000, STATUS_INVALID_PARAMETER},
        {500000, 3000000, STATUS_INVALID_PARAMETER},  {1000000, 10000000, STATUS_SUCCESS},
        {500000, 1000000, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        const CanBitrateX desc = fd_rate(c.nominal, c.data);
        NUC_FD_REGSET regs{};
        NUC_BITRATE_INFO info{};
        EXPECT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, &info), c.status) << c.nominal << " " << c.data;
        // The status is recorded in the details on failure too, even though the rest of them is
        // not filled.
        EXPECT_EQ(info.status, ULONG(c.status));
        if (c.status != STATUS_SUCCESS) {
            // The set started at zero, so the encoder must have marked the data word as absent
            // itself; a refused record cannot leave a usable-looking word behind.
            EXPECT_EQ(regs.data, BAUD_FD_DATA_NONE);
            EXPECT_EQ(info.rate, 0u) << "the details are left alone";
        }
    }
    // In order: a row without a word for class 2, an unknown class, 8 Mbit/s for class 4, a row
    // past the last one, and a row in the gap before 17.
    const CanBitrateX rows[] = {fd_index(2, 2), fd_index(1, 17), fd_index(4, 20), fd_index(2, 22), fd_index(2, 16)};
    for (const CanBitrateX &desc : rows) {
        NUC_FD_REGSET regs{};
        EXPECT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, nullptr), STATUS_INVALID_PARAMETER)
            << desc.nominal.index << " " << desc.data.index;
    }
}

TEST(BaudFdEncode, TimingFields) {
    // 500 kbit/s nominal and 2 Mbit/s data at 80 MHz, written out.
    const CanBitrateX desc = fd_timing({2, 63, 16, 16}, {2, 15, 4, 4}, kData | CAN_BRX_FLAG_TRIPLE_SAMPLING);
    NUC_FD_REGSET regs{};
    NUC_BITRATE_INFO info{};
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, &info), STATUS_SUCCESS);
    EXPECT_EQ(regs.nominal, 0x8F0F013Eu);
    EXPECT_EQ(regs.data, 0x0303010Eu);
    EXPECT_EQ(info.rate, 500000u);
    EXPECT_EQ(info.data_rate, 2000000u);
    EXPECT_EQ(info.flags, NUC_BITRATE_FLAG_TRIPLE_SAMPLING);
    EXPECT_EQ(info.brx_mode, CAN_BRX_MODE_TIMING);

    // Without a data phase only timing fields are accepted, and the data phase copies the nominal.
    const CanBitrateX classic = fd_timing({4, 15, 4, 2}, {9, 9, 9, 9}, 0);
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &classic, &regs, &info), STATUS_SUCCESS);
    // Prescaler 4, TSEG1 15, TSEG2 4 and jump width 2 become 03, 0E, 03 and 01. The data word is
    // the same without bit 31, and the nines in the record's data phase are ignored. 20 quanta of
    // 4 clocks give 1 Mbit/s for both phases.
    EXPECT_EQ(regs.nominal, 0x8103030Eu);
    EXPECT_EQ(regs.data, 0x0103030Eu);
    EXPECT_EQ(info.rate, 1000000u);
    EXPECT_EQ(info.data_rate, 1000000u);
    // Index and rate records are valid only with the data-phase flag.
    for (const CanBitrateX &other : {fd_index(2, 17, 0), fd_rate(500000, 2000000, 0), record(0, 0)}) {
        EXPECT_EQ(baud_fd_encode_clock(k80MHz, &other, &regs, &info), STATUS_INVALID_PARAMETER) << other.mode;
    }
}

// Each field must be at least 1 and fit its bits; the nominal jump width keeps clear of the
// listen-only and self-test bits.
TEST(BaudFdEncode, TimingFieldLimits) {
    struct Case {
        CanBitTiming nominal;
        CanBitTiming data;
        NTSTATUS status;
    };
    // A nominal jump width of 17 would be stored as 16 and set bit 28, the self-test bit, so 16 is
    // the limit there, while the data phase allows up to 128. TSEG2 0x1004 would look like a valid
    // 4 if it were cut to a byte before the check. The first row stops at data jump width 127
    // because 128 with all other fields full is the reserved word.
    const Case cases[] = {
        {{256, 256, 256, 16}, {256, 256, 256, 127}, STATUS_SUCCESS},
        {{1, 1, 1, 1}, {1, 1, 1, 1}, STATUS_SUCCESS},
        {{0, 16, 4, 1}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 0, 4, 1}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 16, 0, 1}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 16, 4, 0}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 16, 4, 1}, {2, 15, 4, 0}, STATUS_INVALID_PARAMETER},
        {{257, 16, 4, 1}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 257, 4, 1}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 16, 257, 1}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 16, 4, 17}, {2, 15, 4, 4}, STATUS_INVALID_PARAMETER},
        {{2, 16, 4, 1}, {2, 15, 4, 129}, STATUS_INVALID_PARAMETER},
        {{2, 16, 4, 1}, {2, 15, 0x1004, 4}, STATUS_INVALID_PARAMETER},
        // Every data field at its largest reads as "no data word".
        {{2, 16, 4, 1}, {256, 256, 256, 128}, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        const CanBitrateX desc = fd_timing(c.nominal, c.data);
        NUC_FD_REGSET regs{};
        NUC_BITRATE_INFO info{};
        EXPECT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, &info), c.status)
            << c.nominal.brp << " " << c.nominal.tseg1 << " " << c.nominal.tseg2 << " " << c.nominal.sjw << " / "
            << c.data.brp << " " << c.data.tseg1 << " " << c.data.tseg2 << " " << c.data.sjw;
    }
}

TEST(BaudFdEncode, QuantaBeforeTheSamplePointBeyondAByte) {
    const CanBitrateX desc = fd_timing({1, 256, 64, 16}, {1, 15, 4, 4});
    NUC_FD_REGSET regs{};
    NUC_BITRATE_INFO info{};
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.flags, NUC_BITRATE_FLAG_TQ_OVERFLOW);
    // 1 + 256 quanta do not fit the byte-sized field, which keeps only 1. The overflow flag
    // reports this, and the rate is still worked out from the full 257, giving 249221 bit/s.
    EXPECT_EQ(info.tq_before, UCHAR(257));
    EXPECT_EQ(info.rate, k80MHz / (257 + 64));
}

TEST(BaudFdEncode, ListenOnlyAndSelfTestBits) {
    const USHORT flags = kData | CAN_BRX_FLAG_LISTEN_ONLY | CAN_BRX_FLAG_SELF_TEST;
    const CanBitrateX desc = fd_index(0, 18, flags);
    NUC_FD_REGSET regs{};
    NUC_BITRATE_INFO info{};
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, &info), STATUS_SUCCESS);
    // Listen-only and self test add bits 30 and 28 to 0x8707011E when details are requested.
    EXPECT_EQ(regs.nominal, 0xD707011Eu);
    EXPECT_EQ(regs.flags, ULONG(flags));
    EXPECT_EQ(info.rate, 1000000u) << "the marks are not part of the timing";
    // The jump width is read from four bits only. With the two marks taken in, the top byte would
    // give 88 instead of 8.
    EXPECT_EQ(info.sjw, 8);
    // Without details only the flags word carries them.
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, nullptr), STATUS_SUCCESS);
    // The set still held 0xD707011E from the call before, so this also shows that the encoder
    // starts the nominal word afresh and does not merge into the old one.
    EXPECT_EQ(regs.nominal, 0x8707011Eu);
    EXPECT_EQ(regs.flags, ULONG(flags));
}

TEST(BaudFdEncode, DelayCompensation) {
    struct Case {
        UCHAR mode, offset, value, filter;
        NTSTATUS status;
        ULONG tdc;
    };
    // The mode goes to bits 30 and 31, and the filter to bit 8. Bits 16 to 22 take the value in
    // mode 0, the offset in mode 1 and nothing in modes 2 and 3. Each field in use is limited to 7
    // bits, so 0x80 is refused; mode 1 with offset 0x11 and filter 0x33 gives 0x40113300.
    const Case cases[] = {
        {0, 0x11, 0x22, 0x33, STATUS_SUCCESS, 0x00223300},
        {1, 0x11, 0x22, 0x33, STATUS_SUCCESS, 0x40113300},
        {2, 0x11, 0x22, 0x33, STATUS_SUCCESS, 0x80003300},
        {3, 0x7F, 0x7F, 0x7F, STATUS_SUCCESS, 0xC0007F00},
        {0, 0x00, 0x7F, 0x7F, STATUS_SUCCESS, 0x007F7F00},
        {4, 0x11, 0x22, 0x33, STATUS_INVALID_PARAMETER, 0},
        {0, 0x11, 0x80, 0x33, STATUS_INVALID_PARAMETER, 0},
        {1, 0x80, 0x22, 0x33, STATUS_INVALID_PARAMETER, 0},
        {0, 0x11, 0x22, 0x80, STATUS_INVALID_PARAMETER, 0},
        // Fields the mode does not use are not looked at.
        {2, 0xFF, 0xFF, 0x01, STATUS_SUCCESS, 0x80000100},
    };
    for (const Case &c : cases) {
        // The flag is what makes the encoder look at the compensation fields at all.
        CanBitrateX desc = fd_index(2, 17, kData | CAN_BRX_FLAG_TDC);
        desc.tdc_mode = c.mode;
        desc.tdc_offset = c.offset;
        desc.tdc_value = c.value;
        desc.tdc_filter = c.filter;
        NUC_FD_REGSET regs{};
        ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, nullptr), c.status) << int(c.mode);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(regs.tdc, c.tdc) << int(c.mode);
        }
    }
    // Without the flag the fields are ignored.
    CanBitrateX desc = fd_index(2, 17);
    // Mode 9 and value 0xFF would both be refused if the flag were set.
    desc.tdc_mode = 9;
    desc.tdc_value = 0xFF;
    NUC_FD_REGSET regs{};
    ASSERT_EQ(baud_fd_encode_clock(k80MHz, &desc, &regs, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(regs.tdc, 0u);
}

TEST(BaudFdEncode, RefusedModes) {
    struct Case {
        CanBitrateX desc;
        NTSTATUS status;
    };
    // Auto-baud is told apart as not implemented only when a data phase is requested; without one
    // it fails like the other forms that are not timing fields.
    const Case cases[] = {
        {record(CAN_BRX_MODE_AUTO, kData), STATUS_NOT_IMPLEMENTED},
        {record(CAN_BRX_MODE_NONE, kData), STATUS_INVALID_PARAMETER},
        {record(CAN_BRX_MODE_RAW, kData), STATUS_INVALID_PARAMETER},
        {record(6, kData), STATUS_INVALID_PARAMETER},
        {record(CAN_BRX_MODE_AUTO, 0), STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        NUC_FD_REGSET regs{};
        NUC_BITRATE_INFO info{};
        EXPECT_EQ(baud_fd_encode_clock(k80MHz, &c.desc, &regs, &info), c.status) << c.desc.mode;
        EXPECT_EQ(info.status, ULONG(c.status)) << c.desc.mode;
    }
    NUC_FD_REGSET regs{};
    const CanBitrateX desc = fd_index(2, 17);
    // The record and the register set are required; only the details pointer may be null.
    EXPECT_EQ(baud_fd_encode_clock(k80MHz, nullptr, &regs, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(baud_fd_encode_clock(k80MHz, &desc, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// The record turned into a code for the change event names its nominal phase.
TEST(BaudFdEncode, NominalCodeOfAnFdRecord) {
    const CanBitrateX desc = fd_rate(500000, 2000000, kData | CAN_BRX_FLAG_LISTEN_ONLY);
    ULONG code = 0;
    // The status says that the code does not describe the whole record, yet the code is filled in:
    // bit 30 for listen-only, bit 29 for a rate, and 0x7A120 for 500000. The 2 Mbit/s data rate is
    // not in it.
    EXPECT_EQ(baud_code_from_desc(&desc, &code), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(code, 0x6007A120u);
}

}  // namespace
