// CAN FD bit timing of the board's CAN core: the timing table and the encoding of CanBitrateX
// into the core's register set.
#include "baud.h"

namespace {

constexpr ULONG kNone = BAUD_FD_DATA_NONE;
constexpr ULONG kNominalFlag = 0x80000000u;
constexpr ULONG kNoClass = 0xFFFFFFFFu;

struct ClassColumn {
    ULONG nominal_class;
    ULONG nominal_word;
};
// Column order of kDataWords.
constexpr ClassColumn kClasses[] = {
    {BAUD_FD_CLASS_250K, 0x0F0F033Eu},
    {BAUD_FD_CLASS_500K, 0x0F0F013Eu},
    {BAUD_FD_CLASS_1M, 0x0707011Eu},
};

struct DataRow {
    ULONG row;
    ULONG words[3];  // per column of kClasses
};
constexpr DataRow kDataWords[] = {
    {BAUD_FD_ROW_1M, {0x0303030Eu, 0x0707011Eu, 0x0707011Eu}},
    {BAUD_FD_ROW_500K, {0x0707031Eu, kNone, kNone}},
    {BAUD_FD_ROW_2M, {0x01010306u, 0x0303010Eu, 0x0303010Eu}},
    {BAUD_FD_ROW_4M, {0x00000302u, 0x01010106u, 0x01010106u}},
    {BAUD_FD_ROW_5M, {0x00000301u, 0x01010104u, 0x01010104u}},
    {BAUD_FD_ROW_8M, {kNone, 0x00000102u, 0x00000102u}},
    {BAUD_FD_ROW_10M, {kNone, 0x00000101u, 0x00000101u}},
};

ULONG class_of_rate(ULONG rate) {
    switch (rate) {
    case 1000000:
        return BAUD_FD_CLASS_1M;
    case 500000:
        return BAUD_FD_CLASS_500K;
    case 250000:
        return BAUD_FD_CLASS_250K;
    default:
        return kNoClass;
    }
}

ULONG row_of_rate(ULONG rate) {
    switch (rate) {
    case 2000000:
        return BAUD_FD_ROW_2M;
    case 4000000:
        return BAUD_FD_ROW_4M;
    case 5000000:
        return BAUD_FD_ROW_5M;
    case 8000000:
        return BAUD_FD_ROW_8M;
    case 10000000:
        return BAUD_FD_ROW_10M;
    default:
        return kNoClass;
    }
}

// Largest jump widths: the data word's field has 7 bits; in the nominal word bits 28 and 30 mark
// self test and listen-only, so its jump width keeps to the four bits below them.
constexpr ULONG kDataSjwMax = 0x80;
constexpr ULONG kNominalSjwMax = 0x10;

// Word of one phase from timing fields: each field must be at least 1 and fit its bits.
bool timing_word(const CanBitTiming &t, ULONG sjw_max, ULONG &word) {
    if (t.brp == 0 || t.tseg1 == 0 || t.tseg2 == 0 || t.sjw == 0 || t.brp > 0x100 || t.tseg1 > 0x100 ||
        t.tseg2 > 0x100 || t.sjw > sjw_max) {
        return false;
    }
    word = (ULONG(t.sjw) - 1) << 24 | (ULONG(t.tseg2) - 1) << 16 | (ULONG(t.brp) - 1) << 8 | (ULONG(t.tseg1) - 1);
    return true;
}

// Transmitter-delay compensation word; false when a field does not fit its bits.
bool tdc_word(PCCanBitrateX desc, ULONG &word) {
    word = 0;
    if ((desc->flags & CAN_BRX_FLAG_TDC) == 0) {
        return true;
    }
    const ULONG mode = desc->tdc_mode;
    const ULONG value = mode == 0 ? desc->tdc_value : mode == 1 ? desc->tdc_offset : 0;
    const ULONG filter = desc->tdc_filter;
    if (mode > 3 || value > 0x7F || filter > 0x7F) {
        return false;
    }
    word = mode << 30 | value << 16 | filter << 8;
    return true;
}

struct PhaseTiming {
    ULONG before;  // quanta before the sample point, with the synchronisation quantum
    ULONG after;
    ULONG sjw;
    ULONG rate;
};

PhaseTiming phase_of(ULONG word, ULONG clock) {
    PhaseTiming p{};
    p.before = (word & 0xFF) + 2;
    p.after = ((word >> 16) & 0xFF) + 1;
    p.sjw = ((word >> 24) & 0x7F) + 1;
    p.rate = clock / ((p.before + p.after) * (((word >> 8) & 0xFF) + 1));
    return p;
}

NTSTATUS encode_words(PCCanBitrateX desc, PNUC_FD_REGSET regs) {
    const bool data_phase = (desc->flags & CAN_BRX_FLAG_DATA_PHASE) != 0;
    if (!data_phase && desc->mode != CAN_BRX_MODE_TIMING) {
        return STATUS_INVALID_PARAMETER;
    }
    regs->flags = desc->flags;
    if (!tdc_word(desc, regs->tdc)) {
        return STATUS_INVALID_PARAMETER;
    }
    regs->nominal = kNominalFlag;
    regs->data = kNone;
    switch (desc->mode) {
    case CAN_BRX_MODE_INDEX:
        baud_fd_table_lookup(desc->nominal.index, desc->data.index, regs);
        break;
    case CAN_BRX_MODE_TIMING: {
        const CanBitTiming &data = data_phase ? desc->data.timing : desc->nominal.timing;
        ULONG nominal_word = 0;
        ULONG data_word = 0;
        if (!timing_word(desc->nominal.timing, kNominalSjwMax, nominal_word) ||
            !timing_word(data, kDataSjwMax, data_word)) {
            return STATUS_INVALID_PARAMETER;
        }
        regs->nominal |= nominal_word;
        regs->data = data_word;
        break;
    }
    case CAN_BRX_MODE_RATE:
        baud_fd_table_lookup(class_of_rate(desc->nominal.rate), row_of_rate(desc->data.rate), regs);
        break;
    case CAN_BRX_MODE_AUTO:
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return regs->data != kNone ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace

void baud_fd_table_lookup(ULONG nominal_class, ULONG data_row, PNUC_FD_REGSET regs) {
    if (regs == nullptr) {
        return;
    }
    for (size_t column = 0; column < sizeof(kClasses) / sizeof(kClasses[0]); ++column) {
        if (kClasses[column].nominal_class != nominal_class) {
            continue;
        }
        for (const DataRow &row : kDataWords) {
            if (row.row == data_row && row.words[column] != kNone) {
                regs->nominal |= kClasses[column].nominal_word;
                regs->data = row.words[column];
            }
        }
    }
}

NTSTATUS baud_fd_encode_clock(ULONG clock, PCCanBitrateX desc, PNUC_FD_REGSET regs, PNUC_BITRATE_INFO info) {
    if (desc == nullptr || regs == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS status = encode_words(desc, regs);
    if (info == nullptr) {
        return status;
    }
    info->status = ULONG(status);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const PhaseTiming nominal = phase_of(regs->nominal, clock);
    const PhaseTiming data = phase_of(regs->data, clock);
    info->baud_code = CAN_BAUD_EXTENDED;
    info->ctrl_type = BAUD_CTRL_CAN_CORE;
    info->clock = clock;
    info->deviation = 0;
    info->tq_before = UCHAR(nominal.before);
    info->tq_after = UCHAR(nominal.after);
    info->sjw = UCHAR(nominal.sjw);
    info->rate = nominal.rate;
    info->data_tq_before = UCHAR(data.before);
    info->data_tq_after = UCHAR(data.after);
    info->data_sjw = UCHAR(data.sjw);
    info->data_rate = data.rate;
    info->brx_mode = UCHAR(desc->mode);
    info->flags = 0;
    if (nominal.before > 0xFF) {
        info->flags |= NUC_BITRATE_FLAG_TQ_OVERFLOW;
    }
    if (desc->flags & CAN_BRX_FLAG_TRIPLE_SAMPLING) {
        info->flags |= NUC_BITRATE_FLAG_TRIPLE_SAMPLING;
    }
    // The listen-only and self-test bits travel in the nominal word only with the details.
    if (desc->flags & CAN_BRX_FLAG_LISTEN_ONLY) {
        regs->nominal |= CAN_BAUD_LISTEN_ONLY;
    }
    if (desc->flags & CAN_BRX_FLAG_SELF_TEST) {
        regs->nominal |= CAN_BAUD_SELF_TEST;
    }
    info->reg = regs->nominal;
    return status;
}
