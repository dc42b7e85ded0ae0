// The bit-timing search: prescaler and segment lengths for a wanted bit rate per controller type,
// and the LIN core's prescaler.
#include <cstring>

#include "baud.h"

namespace {

constexpr ULONG kRateLimit = 0x10000000u;
constexpr ULONG kSamplePoint = 88;  // percent of the bit aimed at
constexpr ULONG kMaxTseg1 = 15;     // largest TSEG1 register value of every layout
constexpr ULONG kLinDivisor = 16;
constexpr ULONG kLinLowDivisor = 524272;  // 16 x 32767: the LIN prescaler's range
constexpr ULONG kLinTolerance = 50;       // a LIN rate may be 1/50 (2 %) off

enum class ExtraRule { none, tseg_floor_by_brp, min_clocks_per_bit };

struct SearchRule {
    bool supported;
    bool doubled;  // the controller divides the clock by two before its prescaler
    ULONG brp_min;
    ULONG brp_max;
    LONG t2_min;
    LONG t1_min;
    ExtraRule extra;
};

// Type 12 splits TSEG1 - 1 into two fields, so it needs TSEG1 of at least 1.
constexpr SearchRule rule_for(UCHAR type) {
    switch (type) {
    case 0:
    case 1:
        return {true, true, 1, 64, 1, 0, ExtraRule::none};
    case 12:
        return {true, true, 1, 64, 1, 1, ExtraRule::none};
    case 2:
        return {true, false, 1, 64, 2, 0, ExtraRule::tseg_floor_by_brp};
    case 3:
    case 9:
    case 11:
        return {true, false, 1, 1024, 1, 0, ExtraRule::none};
    case 4:
        return {true, false, 1, 64, 1, 0, ExtraRule::none};
    case 5:
        return {true, false, 2, 128, 1, 1, ExtraRule::none};
    case 6:
        return {true, false, 1, 512, 1, 0, ExtraRule::none};
    case 10:
        return {true, false, 1, 256, 1, 3, ExtraRule::min_clocks_per_bit};
    case 14:
    case 18:
        return {true, false, 1, 256, 1, 0, ExtraRule::none};
    default:
        return {};
    }
}

struct Candidate {
    ULONG error = 1000000000u;
    ULONG distance = 1000;  // of the sample point from 88 %, in percentage points
    ULONG brp = 0;
    ULONG t1 = 0;  // register values: quanta - 1
    ULONG t2 = 0;
    ULONG rate = 0;
    bool found = false;
};

bool extra_rule_holds(ExtraRule rule, ULONG brp, ULONG quanta, LONG t1, LONG t2) {
    switch (rule) {
    case ExtraRule::tseg_floor_by_brp:
        return t2 >= 2 && t1 >= (brp == 1 ? 5 : 1);
    case ExtraRule::min_clocks_per_bit:
        return quanta * brp >= 8;
    case ExtraRule::none:
        break;
    }
    return true;
}

// Tries every quanta count of 3..24 with the rounded-down prescaler and the next one, in rounds
// that widen the quanta range and the TSEG2 limit. Among equal errors the later candidate wins
// when its sample point is as good, or when it is near 88 % with a smaller prescaler.
Candidate search(const SearchRule &rule, ULONG clock, ULONG wanted, ULONG limits) {
    Candidate best;
    for (LONG bound = 2 * rule.t2_min + 35, t2_limit = rule.t2_min; bound < 49; bound += 2, ++t2_limit) {
        for (LONG j = 4; j <= bound; ++j) {
            const LONG w = j / 2;
            const ULONG quanta = ULONG(w) + 1;
            const ULONG64 brp64 = ULONG64(clock) / (ULONG64(quanta) * wanted) + ULONG64(j & 1);
            if (brp64 < rule.brp_min || brp64 > rule.brp_max) {
                continue;
            }
            const ULONG brp = ULONG(brp64);
            if ((limits & BAUD_LIMIT_ODD_WIDE_PRESCALER) && brp - 1 >= 0x100 && ((brp - 1) & 1) == 0) {
                continue;
            }
            const ULONG produced = clock / (quanta * brp);
            const ULONG error = wanted > produced ? wanted - produced : produced - wanted;

            LONG t2 = w - LONG(quanta * kSamplePoint / 100);
            if (t2 < rule.t2_min) {
                t2 = rule.t2_min;
            }
            if (t2 > t2_limit) {
                t2 = t2_limit;
            }
            LONG t1 = w - t2 - 2;
            if (t1 < rule.t1_min) {
                continue;
            }
            if (t1 > LONG(kMaxTseg1)) {
                t1 = kMaxTseg1;
                t2 = w - 17;
            }
            const ULONG point = ULONG(t1 + 2) * 100 / quanta;
            const ULONG distance = point > kSamplePoint ? point - kSamplePoint : kSamplePoint - point;
            if (!extra_rule_holds(rule.extra, brp, quanta, t1, t2)) {
                continue;
            }
            if (error < best.error || (error == best.error && distance <= best.distance) ||
                (error == best.error && distance < 10 && brp - 1 < best.brp - 1)) {
                best = {error, distance, brp, ULONG(t1), ULONG(t2), produced, true};
            }
        }
    }
    return best;
}

// (t1 - 1) split into two fields p and q for the layouts that hold TSEG1 in two parts.
struct Split {
    ULONG p;
    ULONG q;
};
constexpr Split split_tseg1(ULONG t1) {
    const ULONG rest = t1 - 1;
    return {rest >> 1, rest - (rest >> 1)};
}

ULONG register_word(UCHAR type, ULONG brp_value, ULONG t1, ULONG t2) {
    const ULONG brp = brp_value - 1;
    ULONG word = 0;
    switch (type) {
    case 0:
    case 1:
    case 4:
        word = brp << 8 | t2 << 4 | t1;
        break;
    case 2:
        word = t2 << 12 | t1 << 8 | brp;
        break;
    case 3:
        word = t2 << 20 | t1 << 16 | brp;
        break;
    case 5: {
        const Split s = split_tseg1(t1);
        word = brp << 16 | s.p << 8 | s.q << 4 | t2;
        break;
    }
    case 6:
        word = 0x800u | t2 << 20 | t1 << 12 | brp;  // 0x800: the prescaler is not doubled
        break;
    case 9:
    case 11:
        word = t2 << 12 | t1 << 8 | (brp & 0x3C0u) << 10 | (brp & 0x3Fu);
        break;
    case 10: {
        const Split s = split_tseg1(t1);
        word = s.p << 19 | t2 << 16 | brp << 8 | s.q;
        break;
    }
    case 12: {
        const Split s = split_tseg1(t1);
        word = t2 << 16 | (0x80u | s.p << 3 | s.q) << 8 | (brp & 0x3Fu);
        break;
    }
    case 14:
        word = t1 << 20 | t2 << 17 | brp;
        break;
    case 18:
        word = brp << 9 | t2 << 4 | t1;
        break;
    default:
        break;
    }
    return word | CAN_BAUD_RAW;
}

NTSTATUS lin_timing(ULONG clock, ULONG rate, PNUC_BITRATE_INFO info) {
    if (!(clock / kLinLowDivisor < rate && rate < clock / kLinDivisor)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The nearest prescaler; a rate it misses by more than the LIN nodes' synchronisation
    // tolerance is refused.
    const ULONG64 sixteenths = ULONG64(kLinDivisor) * rate;
    const ULONG prescaler = ULONG((ULONG64(clock) + sixteenths / 2) / sixteenths);
    const ULONG produced = ULONG(ULONG64(clock) / (ULONG64(kLinDivisor) * prescaler));
    const ULONG error = produced > rate ? produced - rate : rate - produced;
    if (ULONG64(error) * kLinTolerance > rate) {
        return STATUS_INVALID_PARAMETER;
    }
    info->clock = clock;
    info->ctrl_type = BAUD_CTRL_LIN_CORE;
    info->tq_before = 8;
    info->tq_after = 8;
    info->rate = produced;
    info->reg = prescaler | CAN_BAUD_RAW;
    info->deviation = LONG(LONG64(ULONG64(produced) * 10000 / rate) - 10000);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS baud_calc_bittiming_ctrl(UCHAR ctrl_type, ULONG clock, ULONG rate, PNUC_BITRATE_INFO info, ULONG limits) {
    if (info == nullptr || rate == 0 || rate >= kRateLimit) {
        return STATUS_INVALID_PARAMETER;
    }
    if (clock == 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (ctrl_type == BAUD_CTRL_LIN_CORE) {
        return lin_timing(clock, rate, info);
    }
    const SearchRule rule = rule_for(ctrl_type);
    if (!rule.supported) {
        return STATUS_NOT_IMPLEMENTED;
    }
    const ULONG wanted = rule.doubled ? rate * 2 : rate;
    const Candidate best = search(rule, clock, wanted, limits);
    if (!best.found || (best.error != 0 && wanted / best.error < 10)) {
        std::memset(info, 0, sizeof(*info));
        return STATUS_INVALID_PARAMETER;
    }
    info->status = NUC_BITRATE_STATUS_VALID;
    info->clock = clock;
    info->ctrl_type = ctrl_type;
    info->deviation = LONG(ULONG64(best.error) * 10000 / wanted);
    info->rate = rule.doubled ? best.rate / 2 : best.rate;
    info->tq_before = UCHAR(best.t1 + 2);
    info->tq_after = UCHAR(best.t2 + 1);
    info->sjw = 1;
    info->flags = 0;
    info->data_rate = 0;
    info->data_tq_before = 0;
    info->data_tq_after = 0;
    info->data_sjw = 0;
    info->brx_mode = 0;
    info->reg = register_word(ctrl_type, best.brp, best.t1, best.t2);
    return STATUS_SUCCESS;
}
