// Baud codes, the rate table and the conversions between a baud code and CanBitrateX.
#include "baud.h"

const ULONG baud_rate_table[BAUD_TABLE_SIZE] = {
    1000000, 666666, 500000, 333333, 250000, 166666, 125000, 100000, 66666,
    50000,   33333,  20000,  12500,  10000,  800000, 1600000, 83333,
};

namespace {

// Encoded bit timing of a baud code (bit 31 set): each field holds its value - 1.
struct EncodedField {
    ULONG shift;
    ULONG max;  // largest value - 1 the field holds
};
constexpr EncodedField kEncBrp{0, 0x7FF};
constexpr EncodedField kEncTseg1{12, 0xFF};
constexpr EncodedField kEncTseg2{20, 0x1F};
constexpr EncodedField kEncSjw{25, 0x3};
constexpr ULONG kEncTripleSampling = 0x08000000u;

// Places value - 1 into its field; a value of 0 or one that would spill into the neighbouring
// field is refused rather than silently changing the other fields.
bool put_encoded(ULONG &code, EncodedField field, USHORT value) {
    if (value == 0 || ULONG(value) - 1 > field.max) {
        return false;
    }
    code |= (ULONG(value) - 1) << field.shift;
    return true;
}

}  // namespace

NTSTATUS baud_code_from_desc(PCCanBitrateX desc, PULONG code) {
    if (desc == nullptr || code == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG c = 0;
    if (desc->flags & CAN_BRX_FLAG_LISTEN_ONLY) {
        c |= CAN_BAUD_LISTEN_ONLY;
    }
    if (desc->flags & CAN_BRX_FLAG_SELF_TEST) {
        c |= CAN_BAUD_SELF_TEST;
    }
    switch (desc->mode) {
    case CAN_BRX_MODE_NONE:
        c = CAN_BAUD_NONE;
        break;
    case CAN_BRX_MODE_INDEX:
        c |= desc->nominal.index;
        break;
    case CAN_BRX_MODE_RAW:
        c |= CAN_BAUD_RAW | (desc->nominal.reg & CAN_BAUD_RAW_MASK);
        break;
    case CAN_BRX_MODE_TIMING: {
        const CanBitTiming &t = desc->nominal.timing;
        c |= CAN_BAUD_RAW;
        if (!put_encoded(c, kEncBrp, t.brp) || !put_encoded(c, kEncTseg1, t.tseg1) ||
            !put_encoded(c, kEncTseg2, t.tseg2) || !put_encoded(c, kEncSjw, t.sjw)) {
            *code = CAN_BAUD_EXTENDED;
            return STATUS_INVALID_PARAMETER;
        }
        if (desc->flags & CAN_BRX_FLAG_TRIPLE_SAMPLING) {
            c |= kEncTripleSampling;
        }
        break;
    }
    case CAN_BRX_MODE_RATE:
        // A rate beyond the code's 24 bits would otherwise turn into a different rate.
        if (desc->nominal.rate > CAN_BAUD_NUMERIC_MASK) {
            *code = CAN_BAUD_EXTENDED;
            return STATUS_INVALID_PARAMETER;
        }
        c |= CAN_BAUD_NUMERIC | desc->nominal.rate;
        break;
    case CAN_BRX_MODE_AUTO:
        c = CAN_BAUD_AUTO;
        break;
    default:
        *code = CAN_BAUD_EXTENDED;
        return STATUS_INVALID_PARAMETER;
    }
    *code = c;
    return (desc->flags & CAN_BRX_FLAG_DATA_PHASE) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void baud_desc_from_code(ULONG code, PCanBitrateX desc, PNUC_FD_REGSET regs) {
    if (desc == nullptr || regs == nullptr) {
        return;
    }
    *desc = CanBitrateX{};
    *regs = NUC_FD_REGSET{code, BAUD_FD_DATA_NONE, 0, 0};
    if (code == CAN_BAUD_NONE) {
        desc->mode = CAN_BRX_MODE_NONE;
        return;
    }
    if (baud_is_autobaud(code)) {
        desc->mode = CAN_BRX_MODE_AUTO;
    } else if (code & CAN_BAUD_RAW) {
        desc->mode = CAN_BRX_MODE_RAW;
        desc->nominal.reg = code & CAN_BAUD_RAW_MASK;
    } else if (code & CAN_BAUD_NUMERIC) {
        desc->mode = CAN_BRX_MODE_RATE;
        desc->nominal.rate = code & CAN_BAUD_NUMERIC_MASK;
    } else {
        desc->mode = CAN_BRX_MODE_INDEX;
        desc->nominal.index = USHORT(code & 0xFF);
    }
    if (code & CAN_BAUD_LISTEN_ONLY) {
        desc->flags |= CAN_BRX_FLAG_LISTEN_ONLY;
    }
    if (code & CAN_BAUD_SELF_TEST) {
        desc->flags |= CAN_BRX_FLAG_SELF_TEST;
    }
}
