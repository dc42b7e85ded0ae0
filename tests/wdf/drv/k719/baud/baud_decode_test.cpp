// Decoding of baud codes and register words into the bit-rate details.
#include <gtest/gtest.h>

#include <cstring>

#include "baud.h"
#include "bitrate_checks.h"

namespace {

using namespace baud_test;

// A controller conversion that answers with a fixed status and word and records what it was asked.
struct FakeConvert {
    // The default status stands for a controller without a conversion of its own, which is what
    // lets the decoder fall back to the table search.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    ULONG word = 0;
    // Lets a test prove that the controller was not asked at all, not merely that its answer went
    // unused.
    int calls = 0;
    ULONG asked = 0;

    // Static so that it can be passed as a plain function pointer; the object comes back through
    // the context argument, so each test passes its FakeConvert's address next to it.
    static NTSTATUS call(PVOID context, ULONG code, PULONG word) {
        auto *self = static_cast<FakeConvert *>(context);
        ++self->calls;
        self->asked = code;
        *word = self->word;
        return self->status;
    }
};

// The "no bit rate" code is settled before the controller is asked. The timing fields are cleared,
// while clock, controller type and the code in reg are still filled in, and baud_code keeps the
// caller's bytes.
TEST(BaudDecode, NoBitRate) {
    NUC_BITRATE_INFO info = filled(0xAA);
    FakeConvert convert;
    ASSERT_EQ(baud_decode_ctrl(6, k80MHz, CAN_BAUD_NONE, FakeConvert::call, &convert, &info), STATUS_SUCCESS);
    EXPECT_EQ(convert.calls, 0);
    EXPECT_EQ(info.status, NUC_BITRATE_STATUS_NONE);
    EXPECT_EQ(info.rate, 0u);
    EXPECT_EQ(info.tq_before, 0);
    EXPECT_EQ(info.tq_after, 0);
    EXPECT_EQ(info.sjw, 0);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.reg, CAN_BAUD_NONE);
    EXPECT_EQ(info.clock, k80MHz);
    EXPECT_EQ(info.ctrl_type, 6);
    EXPECT_EQ(info.deviation, 0);
    EXPECT_EQ(info.data_rate, 0u);
    EXPECT_EQ(info.brx_mode, 0);
    EXPECT_EQ(info.baud_code, 0xAAAAAAAAu) << "the code is the caller's";
}

// The controller does not convert: a plain table index (with or without listen-only) is
// searched; anything else comes back as the controller answered.
TEST(BaudDecode, IndexAndNumericCodesWithoutControllerConversion) {
    // Index 2 stands for 500000 bit/s, so decoding it must equal a direct search for that rate.
    // Both records start zeroed, which makes the bytewise comparison valid even for fields that
    // neither call writes.
    NUC_BITRATE_INFO searched{};
    ASSERT_EQ(baud_calc_bittiming_ctrl(6, k80MHz, 500000, &searched), STATUS_SUCCESS);
    for (ULONG code : {0x00000002u, 0x40000002u}) {
        FakeConvert convert;
        NUC_BITRATE_INFO info{};
        ASSERT_EQ(baud_decode_ctrl(6, k80MHz, code, FakeConvert::call, &convert, &info), STATUS_SUCCESS);
        EXPECT_EQ(convert.calls, 1);
        EXPECT_EQ(convert.asked, 2u) << "the listen-only bit is not passed on";
        EXPECT_EQ(std::memcmp(&info, &searched, sizeof(info)), 0);
    }
    // Without a conversion callback a table index goes straight to the search, so a null function
    // pointer is a valid argument here.
    for (ULONG index = 0; index < BAUD_TABLE_SIZE; ++index) {
        NUC_BITRATE_INFO info{};
        NUC_BITRATE_INFO expected{};
        ASSERT_EQ(baud_decode_ctrl(0, k16MHz, index, nullptr, nullptr, &info),
                  baud_calc_bittiming_ctrl(0, k16MHz, baud_rate_table[index], &expected));
        EXPECT_EQ(std::memcmp(&info, &expected, sizeof(info)), 0) << index;
    }
    // 17 is the first value past the 17-entry table. An index with the self-test bit, a numeric
    // rate and the special codes are not searched either, so the fake's own status comes back.
    for (ULONG code : {17u, 0x10000002u, 0x2007A120u, CAN_BAUD_AUTO, CAN_BAUD_EXTENDED}) {
        FakeConvert convert;
        NUC_BITRATE_INFO info{};
        EXPECT_EQ(baud_decode_ctrl(6, k80MHz, code, FakeConvert::call, &convert, &info), STATUS_NOT_SUPPORTED)
            << std::hex << code;
    }
    // A table index whose search fails reports the search's result.
    NUC_BITRATE_INFO info{};
    // With clock 0 or a type that has no search, the failure must appear in the record's status as
    // well as in the return value.
    EXPECT_EQ(baud_decode_ctrl(6, 0, 2, nullptr, nullptr, &info), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(info.status, ULONG(STATUS_NOT_IMPLEMENTED));
    EXPECT_EQ(baud_decode_ctrl(7, k80MHz, 2, nullptr, nullptr, &info), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(info.status, ULONG(STATUS_NOT_IMPLEMENTED));
    EXPECT_EQ(baud_decode_ctrl(6, k80MHz, 13, nullptr, nullptr, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.rate, 10000u);
    // 10 kbit/s at 16 MHz needs 1600 clocks per bit. Even with 24 quanta, the most the search
    // tries, the prescaler would be 66 or 67, above the 64 that type 2 allows.
    EXPECT_EQ(baud_decode_ctrl(2, k16MHz, 13, nullptr, nullptr, &info), STATUS_INVALID_PARAMETER)
        << "no prescaler of type 2 reaches 10 kbit/s at 16 MHz";
}

TEST(BaudDecode, ControllerConversion) {
    // The controller answers with a bare register word. The decoder adds bit 31 and reads it as
    // type 6: prescaler 8 and 17 + 3 quanta give 80 MHz / 160 = 500000.
    FakeConvert convert;
    convert.status = STATUS_SUCCESS;
    convert.word = 0x0020F807;
    NUC_BITRATE_INFO info{};
    ASSERT_EQ(baud_decode_ctrl(6, k80MHz, 0x40000002, FakeConvert::call, &convert, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.reg, 0x8020F807u);
    EXPECT_EQ(info.rate, 500000u);
    EXPECT_EQ(info.tq_before, 17);

    // Only STATUS_NOT_SUPPORTED leads to the table search. Another failure is returned as it is,
    // although code 2 is a valid index.
    convert.status = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(baud_decode_ctrl(6, k80MHz, 2, FakeConvert::call, &convert, &info), STATUS_INSUFFICIENT_RESOURCES);
}

// Every searched word decodes to the timing the search reported.
TEST(BaudDecode, SearchedWordsDecodeToTheSearchedTiming) {
    // Types 9 and 16 can be searched too but are left out, because their register words have no
    // decode.
    for (UCHAR type : {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 14, 18}) {
        for (ULONG clock : {k16MHz, k80MHz}) {
            for (ULONG index = 0; index < BAUD_TABLE_SIZE; ++index) {
                NUC_BITRATE_INFO searched{};
                // Some pairs of rate and clock are out of reach for a type; they have no word to
                // decode.
                if (baud_calc_bittiming_ctrl(type, clock, baud_rate_table[index], &searched) != STATUS_SUCCESS) {
                    continue;
                }
                SCOPED_TRACE(testing::Message() << "type " << int(type) << ", clock " << clock << ", index " << index);
                NUC_BITRATE_INFO info = filled(0xEE);
                FakeConvert convert;
                ASSERT_EQ(baud_decode_ctrl(type, clock, searched.reg, FakeConvert::call, &convert, &info),
                          STATUS_SUCCESS);
                EXPECT_EQ(convert.calls, 0) << "register words are decoded by the driver";
                expect_classic_description(info);
                EXPECT_EQ(info.rate, searched.rate);
                EXPECT_EQ(info.tq_before, searched.tq_before);
                EXPECT_EQ(info.tq_after, searched.tq_after);
                EXPECT_EQ(info.sjw, type == 3 ? 0 : 1) << "type 3 shows its jump-width field as stored";
                // A register word holds no wanted rate to compare against, so the decoder reports
                // no deviation even where the search found one.
                EXPECT_EQ(info.deviation, 0);
                EXPECT_EQ(info.reg, searched.reg);
            }
        }
    }
}

// Each word is decoded by its type's own layout. Rows with fields at or near their maximum show
// the field widths, and rows with a single bit set show where a field starts.
TEST(BaudDecode, RegisterWordLayouts) {
    struct Case {
        UCHAR type;
        ULONG word;
        // Quanta before the sample point include the sync quantum, so before is the TSEG1 register
        // value plus 2 and after is the TSEG2 value plus 1.
        UCHAR before, after, sjw;
        ULONG brp;  // clock divider per quantum
        bool triple;
    };
    // First row traced: 0xC1FC has prescaler field 1, so 2, doubled to 4; TSEG1 field 12 gives 14,
    // TSEG2 field 7 gives 8, jump-width field 3 gives 4, and bit 7 is triple sampling. In the type
    // 11 word 0x00010001, bit 16 counts as 64, so the prescaler is 64 + 1 + 1 = 66.
    const Case cases[] = {
        // Types 0 and 1 double the prescaler; type 4 swaps the jump-width values 1 and 2.
        {0, 0x0000C1FC, 14, 8, 4, 4, true},
        {1, 0x00004000, 2, 1, 2, 2, false},
        {4, 0x00004000, 2, 1, 3, 1, false},
        {4, 0x00008000, 2, 1, 2, 1, false},
        {4, 0x0000C000, 2, 1, 4, 1, false},
        {2, 0x00007FFF, 17, 8, 4, 64, false},
        // Type 3 keeps the jump width as stored.
        {3, 0x00FFC3FF, 17, 8, 3, 1024, true},
        {3, 0x00000000, 2, 1, 0, 1, false},
        // Types 5, 10 and 12 hold TSEG1 - 1 in two fields.
        {5, 0x017F3777, 17, 8, 4, 128, true},
        {10, 0x00FFFF87, 17, 8, 4, 256, true},
        {12, 0x0007FFFF, 17, 8, 4, 128, true},
        // Type 6 doubles the prescaler unless bit 11 is set.
        {6, 0x0020F807, 17, 3, 1, 8, false},
        {6, 0x0020F007, 17, 3, 1, 16, false},
        {6, 0x0E7FF9FF, 17, 8, 4, 512, true},
        // Type 11 joins bits 16..19 to the prescaler's bits 6..9.
        {11, 0x000F7FFF, 17, 8, 4, 1024, false},
        {11, 0x00010001, 2, 1, 1, 66, false},
        {14, 0x00FEC0FF, 17, 8, 4, 256, false},
        {18, 0x0001FFFF, 17, 8, 4, 256, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", word " << std::hex << c.word);
        NUC_BITRATE_INFO info{};
        ASSERT_EQ(baud_decode_ctrl(c.type, k80MHz, 0x80000000u | c.word, nullptr, nullptr, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.tq_before, c.before);
        EXPECT_EQ(info.tq_after, c.after);
        EXPECT_EQ(info.sjw, c.sjw);
        // Integer division, as in the decoder: 80 MHz over 22 quanta of 4 clocks gives 909090,
        // with the remainder dropped.
        EXPECT_EQ(info.rate, k80MHz / ((ULONG(c.before) + c.after) * c.brp));
        EXPECT_EQ(info.flags, c.triple ? NUC_BITRATE_FLAG_TRIPLE_SAMPLING : 0u);
        EXPECT_EQ(info.reg, 0x80000000u | c.word);
    }
}

TEST(BaudDecode, ListenOnlyAndSelfTestBitsOfARegisterWord) {
    NUC_BITRATE_INFO info{};
    // The top digit 0xD sets bits 31, 30 and 28. None of them belongs to a timing field, so the
    // rate is the same as for 0x8020F807.
    ASSERT_EQ(baud_decode_ctrl(6, k80MHz, 0xD020F807, nullptr, nullptr, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.rate, 500000u);
    EXPECT_EQ(info.reg, 0x9020F807u) << "listen-only is taken off, self test stays";
}

// Types without a decode (and a net without a clock) report STATUS_NOT_IMPLEMENTED in the record
// and as the result, so that the nucleus passes the code itself to the controller.
TEST(BaudDecode, TypesWithoutADecode) {
    // The junk-filled record shows that status and reg are written even when nothing can be
    // decoded; reg keeps the complete code for the caller to pass on.
    for (UCHAR type : {7, 8, 9, 13, 15, 16, 17, 19, 255}) {
        NUC_BITRATE_INFO info = filled(0x11);
        EXPECT_EQ(baud_decode_ctrl(type, k80MHz, 0x80000123, nullptr, nullptr, &info), STATUS_NOT_IMPLEMENTED)
            << int(type);
        EXPECT_EQ(info.status, ULONG(STATUS_NOT_IMPLEMENTED));
        EXPECT_EQ(info.reg, 0x80000123u);
    }
    NUC_BITRATE_INFO info{};
    EXPECT_EQ(baud_decode_ctrl(6, 0, 0x8020F807, nullptr, nullptr, &info), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(info.status, ULONG(STATUS_NOT_IMPLEMENTED));
    // The LIN core still searches a table index.
    EXPECT_EQ(baud_decode_ctrl(16, k80MHz, 2, nullptr, nullptr, &info), STATUS_SUCCESS);
    // The LIN word is a bare prescaler for 16 clocks per bit: 80 MHz / 16 / 500000 = 10, or 0x0A.
    EXPECT_EQ(info.reg, 0x8000000Au);
}

TEST(BaudDecode, RefusedInputs) {
    NUC_BITRATE_INFO info{};
    // Bits 31 and 29 together claim both a register word and a numeric rate, so the code is
    // contradictory and refused.
    EXPECT_EQ(baud_decode_ctrl(6, k80MHz, 0xA0000000, nullptr, nullptr, &info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(baud_decode_ctrl(6, k80MHz, 2, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
