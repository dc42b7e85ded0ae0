// The bit-timing search: known timings, every table rate at 16 and 80 MHz checked for its own
// consistency, the edges of the search and its refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "baud.h"
#include "bitrate_checks.h"

namespace {

using namespace baud_test;

bool all_zero(const NUC_BITRATE_INFO &info) {
    NUC_BITRATE_INFO zero{};
    return std::memcmp(&info, &zero, sizeof(info)) == 0;
}

// What the controller of each type allows, written down from its register layout. The search
// must stay inside it; the checks below read the words with these layouts only.
struct Layout {
    UCHAR type;
    bool doubled;  // the controller halves its clock before the prescaler
    ULONG brp_min, brp_max;
    ULONG min_quanta;  // sync + smallest TSEG1 + smallest TSEG2
    ULONG used_bits;   // bits the search may set besides bit 31
};

const Layout kLayouts[] = {
    {0, true, 1, 64, 4, 0x3F7F},     {1, true, 1, 64, 4, 0x3F7F},       {2, false, 1, 64, 6, 0x7F3F},
    {3, false, 1, 1024, 4, 0x7F03FF}, {4, false, 1, 64, 4, 0x3F7F},      {5, false, 2, 128, 5, 0x7F0777},
    {6, false, 1, 512, 4, 0x70F9FF},  {9, false, 1, 1024, 4, 0xF7F3F},   {10, false, 1, 256, 7, 0x3FFF07},
    {11, false, 1, 1024, 4, 0xF7F3F}, {12, true, 1, 64, 5, 0x7BF3F},     {14, false, 1, 256, 4, 0xFE00FF},
    {18, false, 1, 256, 4, 0x1FE7F},
};

const Layout &layout_of(UCHAR type) {
    for (const Layout &l : kLayouts) {
        if (l.type == type) {
            return l;
        }
    }
    ADD_FAILURE() << "no layout for type " << int(type);
    return kLayouts[0];
}

// Prescaler and segment register values read from a searched word.
struct Fields {
    ULONG brp;
    ULONG t1;
    ULONG t2;
};

Fields fields_of(UCHAR type, ULONG w) {
    switch (type) {
    case 0:
    case 1:
    case 4:
        return {((w >> 8) & 0x3F) + 1, w & 0xF, (w >> 4) & 7};
    case 2:
        return {(w & 0x3F) + 1, (w >> 8) & 0xF, (w >> 12) & 7};
    case 3:
        return {(w & 0x3FF) + 1, (w >> 16) & 0xF, (w >> 20) & 7};
    case 5:
        return {((w >> 16) & 0x7F) + 1, ((w >> 8) & 7) + ((w >> 4) & 7) + 1, w & 7};
    case 6:
        return {(w & 0x1FF) + 1, (w >> 12) & 0xF, (w >> 20) & 7};
    case 9:
    case 11:
        return {((w & 0x3F) | ((w >> 16) & 0xF) << 6) + 1, (w >> 8) & 0xF, (w >> 12) & 7};
    case 10:
        return {((w >> 8) & 0xFF) + 1, ((w >> 19) & 7) + (w & 7) + 1, (w >> 16) & 7};
    case 12:
        return {(w & 0x3F) + 1, ((w >> 11) & 7) + ((w >> 8) & 7) + 1, (w >> 16) & 7};
    case 14:
        return {(w & 0xFF) + 1, (w >> 20) & 0xF, (w >> 17) & 7};
    case 18:
        return {((w >> 9) & 0xFF) + 1, w & 0xF, (w >> 4) & 7};
    default:
        ADD_FAILURE() << "no layout for type " << int(type);
        return {};
    }
}

ULONG abs_diff(ULONG a, ULONG b) { return a > b ? a - b : b - a; }

// Smallest error over the candidates the search tries: each quanta count it uses with the
// prescalers just below and just above the exact one, where the type allows them.
ULONG best_possible_error(const Layout &l, ULONG clock, ULONG wanted) {
    ULONG best = 0xFFFFFFFF;
    for (ULONG quanta = l.min_quanta; quanta <= 24; ++quanta) {
        const ULONG64 exact = ULONG64(clock) / (ULONG64(quanta) * wanted);
        for (ULONG64 brp64 : {exact, exact + 1}) {
            if (brp64 < l.brp_min || brp64 > l.brp_max) {
                continue;
            }
            const ULONG brp = ULONG(brp64);
            if (l.type == 2 && brp == 1 && quanta < 10) {
                continue;  // TSEG1 of at least 5 with prescaler 1
            }
            if (l.type == 10 && quanta * brp < 8) {
                continue;
            }
            const ULONG error = abs_diff(wanted, clock / (quanta * brp));
            best = error < best ? error : best;
        }
    }
    return best;
}

// Checks a searched timing against its word alone: the word fits the controller's layout, the
// record's quanta and rate follow from it, and the error and sample point are sound.
void expect_consistent(UCHAR type, ULONG clock, ULONG rate, const NUC_BITRATE_INFO &info) {
    SCOPED_TRACE(testing::Message() << "type " << int(type) << ", clock " << clock << ", rate " << rate);
    const Layout &l = layout_of(type);
    const ULONG wanted = l.doubled ? rate * 2 : rate;
    ASSERT_TRUE(info.reg & 0x80000000u);
    EXPECT_EQ(info.reg & ~0x80000000u & ~l.used_bits, 0u) << std::hex << info.reg;
    if (type == 6) {
        EXPECT_TRUE(info.reg & 0x800u);
    }
    if (type == 12) {
        EXPECT_TRUE(info.reg & 0x8000u);
    }
    const Fields f = fields_of(type, info.reg);
    EXPECT_GE(f.brp, l.brp_min);
    EXPECT_LE(f.brp, l.brp_max);
    EXPECT_EQ(info.tq_before, f.t1 + 2);
    EXPECT_EQ(info.tq_after, f.t2 + 1);
    const ULONG quanta = info.tq_before + info.tq_after;
    EXPECT_GE(quanta, l.min_quanta);
    EXPECT_LE(quanta, 24u);
    const ULONG produced = clock / (quanta * f.brp);
    EXPECT_EQ(info.rate, l.doubled ? produced / 2 : produced);
    const ULONG error = abs_diff(wanted, produced);
    EXPECT_EQ(ULONG(info.deviation), ULONG(ULONG64(error) * 10000 / wanted));
    EXPECT_LE(info.deviation, 1000);
    EXPECT_EQ(error, best_possible_error(l, clock, wanted));
    // Sample point: at most 88 % unless the segments' minimum lengths push it, never before 50 %.
    const ULONG point = info.tq_before * 100 / quanta;
    EXPECT_GE(point, 50u);
    EXPECT_LE(point, 88u + 100u / quanta);
    if (type == 2) {
        EXPECT_GE(f.t2, 2u);
        EXPECT_GE(f.t1, f.brp == 1 ? 5u : 1u);
    }
    expect_classic_description(info);
    EXPECT_EQ(info.clock, clock);
    EXPECT_EQ(info.ctrl_type, type);
    EXPECT_EQ(info.sjw, 1);
}

TEST(BaudSearch, KnownTimings) {
    struct Case {
        UCHAR type;
        ULONG clock;
        ULONG rate;
        ULONG reg;
        UCHAR before;
        UCHAR after;
        ULONG produced;
    };
    const Case cases[] = {
        // Prescaler 8, 20 quanta: the smaller prescaler wins over 16 quanta with prescaler 10.
        {6, k80MHz, 500000, 0x8020F807, 17, 3, 500000},
        {6, k80MHz, 1000000, 0x8020F803, 17, 3, 1000000},
        {6, k80MHz, 250000, 0x8020F80F, 17, 3, 250000},
        // 19 x 16 and 16 x 19 clocks give the same error. Each round the later one with an equal
        // sample-point distance wins, and near 88 % the smaller prescaler wins; the last round
        // ends on 19 quanta at prescaler 16 with the wider TSEG2 that round allows.
        {6, k80MHz, 263000, 0x8020E80F, 16, 3, 263157},
        // Searched for 1000000: 16 quanta at prescaler 1.
        {0, k16MHz, 500000, 0x8000001C, 14, 2, 500000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", rate " << c.rate);
        NUC_BITRATE_INFO info = filled(0xAA);
        ASSERT_EQ(baud_calc_bittiming_ctrl(c.type, c.clock, c.rate, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.reg, c.reg);
        EXPECT_EQ(info.tq_before, c.before);
        EXPECT_EQ(info.tq_after, c.after);
        EXPECT_EQ(info.rate, c.produced);
        EXPECT_EQ(info.deviation, LONG(ULONG64(abs_diff(c.produced, c.rate)) * 10000 / c.rate));
        EXPECT_EQ(info.baud_code, 0xAAAAAAAAu) << "the code is the caller's";
        expect_consistent(c.type, c.clock, c.rate, info);
    }
}

TEST(BaudSearch, EveryTableRateAtBothClocks) {
    for (ULONG clock : {k16MHz, k80MHz}) {
        for (const Layout &l : kLayouts) {
            for (ULONG index = 0; index < BAUD_TABLE_SIZE; ++index) {
                const ULONG rate = baud_rate_table[index];
                NUC_BITRATE_INFO info = filled(0x55);
                const NTSTATUS status = baud_calc_bittiming_ctrl(l.type, clock, rate, &info);
                const ULONG wanted = l.doubled ? rate * 2 : rate;
                const ULONG possible = best_possible_error(l, clock, wanted);
                if (possible != 0 && wanted / possible < 10) {
                    EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << int(l.type) << " " << clock << " " << rate;
                    EXPECT_TRUE(all_zero(info));
                    continue;
                }
                ASSERT_EQ(status, STATUS_SUCCESS) << int(l.type) << " " << clock << " " << rate;
                expect_consistent(l.type, clock, rate, info);
            }
        }
    }
}

TEST(BaudSearch, RateTable) {
    const ULONG expected[] = {1000000, 666666, 500000, 333333, 250000, 166666, 125000, 100000, 66666,
                              50000,   33333,  20000,  12500,  10000,  800000, 1600000, 83333};
    static_assert(sizeof(expected) / sizeof(expected[0]) == BAUD_TABLE_SIZE);
    for (ULONG i = 0; i < BAUD_TABLE_SIZE; ++i) {
        EXPECT_EQ(baud_rate_table[i], expected[i]) << i;
    }
}

TEST(BaudSearch, NumericRatesAtTheEdges) {
    struct Case {
        UCHAR type;
        ULONG clock;
        ULONG rate;
        NTSTATUS status;
        ULONG produced;
        LONG deviation;
    };
    const Case cases[] = {
        // The lowest rate: 24 quanta at the largest prescaler, 512, give 6510 bit/s.
        {6, k80MHz, 6498, STATUS_SUCCESS, 6510, 18},
        {6, k80MHz, 6497, STATUS_INVALID_PARAMETER, 0, 0},
        {6, k80MHz, 1, STATUS_INVALID_PARAMETER, 0, 0},
        // The highest: 4 quanta at prescaler 1 give 20 Mbit/s; 10 % off is still accepted.
        {6, k80MHz, 20000000, STATUS_SUCCESS, 20000000, 0},
        {6, k80MHz, 22222222, STATUS_SUCCESS, 20000000, 999},
        {6, k80MHz, 22222223, STATUS_INVALID_PARAMETER, 0, 0},
        // Between 16 and 20 Mbit/s nothing is near enough.
        {6, k80MHz, 18000000, STATUS_INVALID_PARAMETER, 0, 0},
        // The largest rate the code allows is searched.
        {6, 0x3FFFFFFC, 0x0FFFFFFF, STATUS_SUCCESS, 0x0FFFFFFF, 0},
        {0, 0xFFFFFFFF, 0x0FFFFFFF, STATUS_SUCCESS, 0x0FFFFFFF, 0},
        // 9 quanta at twice the rate overflow 32 bits; only 64-bit arithmetic finds them.
        {0, 0xFFFFFFFF, 238609295, STATUS_SUCCESS, 238609294, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", clock " << c.clock << ", rate " << c.rate);
        NUC_BITRATE_INFO info = filled(0x77);
        ASSERT_EQ(baud_calc_bittiming_ctrl(c.type, c.clock, c.rate, &info), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_TRUE(all_zero(info)) << "a failed search leaves an all-zero record";
            continue;
        }
        EXPECT_EQ(info.rate, c.produced);
        EXPECT_EQ(info.deviation, c.deviation);
        const Layout &l = layout_of(c.type);
        const Fields f = fields_of(c.type, info.reg);
        const ULONG quanta = info.tq_before + info.tq_after;
        EXPECT_EQ(info.rate, l.doubled ? c.clock / (quanta * f.brp) / 2 : c.clock / (quanta * f.brp));
    }
}

TEST(BaudSearch, TheCanFdCoreGetsAnOddWidePrescaler) {
    // Without the limit 9600 bit/s takes prescaler 463 (field 462, even); with it 490 (489).
    NUC_BITRATE_INFO info{};
    ASSERT_EQ(baud_calc_bittiming_ctrl(6, k80MHz, 9600, &info), STATUS_SUCCESS);
    EXPECT_EQ(fields_of(6, info.reg).brp, 463u);
    ASSERT_EQ(baud_calc_bittiming_ctrl(6, k80MHz, 9600, &info, BAUD_LIMIT_ODD_WIDE_PRESCALER), STATUS_SUCCESS);
    EXPECT_EQ(fields_of(6, info.reg).brp, 490u);
    EXPECT_EQ(info.rate, 9603u);
    for (ULONG rate = 6600; rate <= 20000; rate += 100) {
        ASSERT_EQ(baud_calc_bittiming_ctrl(6, k80MHz, rate, &info, BAUD_LIMIT_ODD_WIDE_PRESCALER), STATUS_SUCCESS)
            << rate;
        const ULONG brp = fields_of(6, info.reg).brp;
        EXPECT_TRUE(brp - 1 < 0x100 || ((brp - 1) & 1)) << rate;
        EXPECT_EQ(info.rate, k80MHz / ((info.tq_before + info.tq_after) * brp)) << rate;
        EXPECT_LT(info.deviation, 1000) << rate;
    }
}

TEST(BaudSearch, SixtyFourBitCaseUsesNineQuanta) {
    NUC_BITRATE_INFO info{};
    ASSERT_EQ(baud_calc_bittiming_ctrl(0, 0xFFFFFFFF, 238609295, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.tq_before + info.tq_after, 9);
    EXPECT_EQ(fields_of(0, info.reg).brp, 1u);
}

TEST(BaudSearch, TypeRules) {
    struct Case {
        UCHAR type;
        ULONG clock;
        ULONG rate;
        NTSTATUS status;
    };
    const Case cases[] = {
        // 8 quanta at prescaler 1 would need TSEG1 5 on type 2; type 4 takes them.
        {2, 8000000, 1000000, STATUS_INVALID_PARAMETER},
        {4, 8000000, 1000000, STATUS_SUCCESS},
        {2, 16000000, 1000000, STATUS_SUCCESS},
        // Type 10 needs 8 clocks per bit: 7 quanta at prescaler 1 are refused.
        {10, 7000000, 1000000, STATUS_INVALID_PARAMETER},
        {14, 7000000, 1000000, STATUS_SUCCESS},
        {10, 8000000, 1000000, STATUS_SUCCESS},
        // Type 5 starts at prescaler 2.
        {5, 5000000, 1000000, STATUS_INVALID_PARAMETER},
        {5, 10000000, 1000000, STATUS_SUCCESS},
        // Type 12 holds TSEG1 - 1 in two fields: 4 quanta (TSEG1 0) do not fit its word.
        {12, 16000000, 2000000, STATUS_INVALID_PARAMETER},
        {0, 16000000, 2000000, STATUS_SUCCESS},
        {12, 16000000, 1000000, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", clock " << c.clock << ", rate " << c.rate);
        NUC_BITRATE_INFO info{};
        ASSERT_EQ(baud_calc_bittiming_ctrl(c.type, c.clock, c.rate, &info), c.status);
        if (c.status == STATUS_SUCCESS) {
            expect_consistent(c.type, c.clock, c.rate, info);
        }
    }
}

TEST(BaudSearch, RefusedInputs) {
    struct Case {
        UCHAR type;
        ULONG clock;
        ULONG rate;
        NTSTATUS status;
    };
    std::vector<Case> cases = {
        {6, k80MHz, 0, STATUS_INVALID_PARAMETER},
        {6, k80MHz, 0x10000000, STATUS_INVALID_PARAMETER},
        {6, k80MHz, 0xFFFFFFFF, STATUS_INVALID_PARAMETER},
        {6, 0, 500000, STATUS_NOT_IMPLEMENTED},
        {16, 0, 500000, STATUS_NOT_IMPLEMENTED},
    };
    for (UCHAR type : {7, 8, 13, 15, 17, 19, 100, 255}) {
        cases.push_back({type, k80MHz, 500000, STATUS_NOT_IMPLEMENTED});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", clock " << c.clock << ", rate " << c.rate);
        NUC_BITRATE_INFO info = filled(0x33);
        EXPECT_EQ(baud_calc_bittiming_ctrl(c.type, c.clock, c.rate, &info), c.status);
        EXPECT_EQ(info.reg, 0x33333333u) << "refused before the search: the record is untouched";
    }
    EXPECT_EQ(baud_calc_bittiming_ctrl(6, k80MHz, 500000, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(BaudSearch, LinCore) {
    struct Case {
        ULONG clock;
        ULONG rate;
        NTSTATUS status;
        ULONG prescaler;
        ULONG produced;
        LONG deviation;
    };
    const Case cases[] = {
        {k80MHz, 153, STATUS_SUCCESS, 32680, 152, -66},
        {k80MHz, 152, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {k80MHz, 4999999, STATUS_SUCCESS, 1, 5000000, 0},
        {k80MHz, 5000000, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {k80MHz, 19200, STATUS_SUCCESS, 260, 19230, 15},
        {k80MHz, 1000000, STATUS_SUCCESS, 5, 1000000, 0},
        // The nearest prescaler, 10.9 rounded to 11, not 10 (9 % off).
        {k80MHz, 458715, STATUS_SUCCESS, 11, 454545, -91},
        // More than 2 % off with the nearest prescaler.
        {k80MHz, 3000000, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {k80MHz, 666666, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {40000000, 1600000, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {k16MHz, 1000000, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {k16MHz, 999999, STATUS_SUCCESS, 1, 1000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "clock " << c.clock << ", rate " << c.rate);
        NUC_BITRATE_INFO info = filled(0x5A);
        ASSERT_EQ(baud_calc_bittiming_ctrl(BAUD_CTRL_LIN_CORE, c.clock, c.rate, &info), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(info.reg, 0x5A5A5A5Au);
            continue;
        }
        EXPECT_EQ(info.reg, 0x80000000u | c.prescaler);
        EXPECT_EQ(info.rate, c.produced);
        EXPECT_EQ(info.rate, c.clock / (c.prescaler * 16));
        EXPECT_EQ(info.deviation, c.deviation);
        EXPECT_EQ(info.clock, c.clock);
        EXPECT_EQ(info.ctrl_type, BAUD_CTRL_LIN_CORE);
        EXPECT_EQ(info.tq_before, 8);
        EXPECT_EQ(info.tq_after, 8);
        // Everything else stays as the caller prepared it.
        EXPECT_EQ(info.status, 0x5A5A5A5Au);
        EXPECT_EQ(info.sjw, 0x5A);
        EXPECT_EQ(info.flags, 0x5A5A5A5Au);
        EXPECT_EQ(info.data_rate, 0x5A5A5A5Au);
    }
}

TEST(BaudSearch, LinCoreTableRates) {
    // The rate a prescaler gives and how far it is from the wanted one.
    const auto error_of = [](ULONG clock, ULONG prescaler, ULONG rate) {
        const ULONG produced = clock / (prescaler * 16);
        return produced > rate ? produced - rate : rate - produced;
    };
    for (ULONG clock : {k16MHz, ULONG{40000000}, k80MHz}) {
        for (ULONG index = 0; index < BAUD_TABLE_SIZE; ++index) {
            const ULONG rate = baud_rate_table[index];
            SCOPED_TRACE(testing::Message() << clock << " " << rate);
            NUC_BITRATE_INFO info{};
            const NTSTATUS status = baud_calc_bittiming_ctrl(BAUD_CTRL_LIN_CORE, clock, rate, &info);
            if (!(clock / 524272 < rate && rate < clock / 16)) {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                continue;
            }
            const ULONG below = clock / 16 / rate;  // the prescalers around the exact one
            const ULONG nearest = below == 0 || error_of(clock, below + 1, rate) < error_of(clock, below, rate)
                                      ? below + 1
                                      : below;
            if (error_of(clock, nearest, rate) * 50 > rate) {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(info.reg & 0x7FFFFFFF, nearest);
            EXPECT_EQ(info.rate, clock / (nearest * 16));
            EXPECT_EQ(info.deviation, LONG(ULONG64(info.rate) * 10000 / rate) - 10000);
            EXPECT_LE(std::abs(info.deviation), 200) << "within 2 %";
        }
    }
}

}  // namespace
