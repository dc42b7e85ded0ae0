// Decoding of baud codes and controller register words into the bit-rate details.
#include "baud.h"

namespace {

constexpr ULONG bits(ULONG word, ULONG first, ULONG last) {
    return (word >> first) & ((1u << (last - first + 1)) - 1);
}

// Register values as the word holds them; the prescaler already as a clock divider.
struct Timing {
    ULONG brp;
    ULONG tseg1;
    ULONG tseg2;
    ULONG sjw;  // jump width in quanta
    bool triple;
};

// False for controller types whose words the driver cannot read.
bool decode_word(UCHAR type, ULONG w, Timing &t) {
    switch (type) {
    case 0:
    case 1:
    case 4: {
        ULONG sjw = bits(w, 14, 15);
        if (type == 4 && (sjw == 1 || sjw == 2)) {
            sjw ^= 3;
        }
        t = {bits(w, 8, 13) + 1, bits(w, 0, 3), bits(w, 4, 6), sjw + 1, bits(w, 7, 7) != 0};
        if (type != 4) {
            t.brp *= 2;
        }
        return true;
    }
    case 2:
        t = {bits(w, 0, 5) + 1, bits(w, 8, 11), bits(w, 12, 14), bits(w, 6, 7) + 1, false};
        return true;
    case 3:
        t = {bits(w, 0, 9) + 1, bits(w, 16, 19), bits(w, 20, 22), bits(w, 14, 15), bits(w, 23, 23) != 0};
        return true;
    case 5:
        t = {bits(w, 16, 22) + 1, bits(w, 8, 10) + bits(w, 4, 6) + 1, bits(w, 0, 2), bits(w, 12, 13) + 1,
             bits(w, 24, 24) != 0};
        return true;
    case 6:
        t = {bits(w, 0, 8) + 1, bits(w, 12, 15), bits(w, 20, 22), bits(w, 25, 26) + 1, bits(w, 27, 27) != 0};
        if (bits(w, 11, 11) == 0) {
            t.brp *= 2;
        }
        return true;
    case 10:
        t = {bits(w, 8, 15) + 1, bits(w, 19, 21) + bits(w, 0, 2) + 1, bits(w, 16, 18), bits(w, 22, 23) + 1,
             bits(w, 7, 7) != 0};
        return true;
    case 11:
        t = {(bits(w, 0, 5) | bits(w, 16, 19) << 6) + 1, bits(w, 8, 11), bits(w, 12, 14), bits(w, 6, 7) + 1, false};
        return true;
    case 12:
        // The controller halves its clock before the prescaler, as the search assumes.
        t = {(bits(w, 0, 5) + 1) * 2, bits(w, 11, 13) + bits(w, 8, 10) + 1, bits(w, 16, 18), bits(w, 6, 7) + 1,
             bits(w, 14, 14) != 0};
        return true;
    case 14:
        t = {bits(w, 0, 7) + 1, bits(w, 20, 23), bits(w, 17, 19), bits(w, 14, 15) + 1, false};
        return true;
    case 18:
        // The prescaler sits where the search puts it.
        t = {bits(w, 9, 16) + 1, bits(w, 0, 3), bits(w, 4, 6), bits(w, 7, 8) + 1, false};
        return true;
    default:
        return false;
    }
}

}  // namespace

ULONG baud_word_clocks_per_bit(UCHAR ctrl_type, ULONG word) {
    Timing t{};
    if (!decode_word(ctrl_type, word, t)) return 0;
    // Synchronisation quantum, TSEG1 + 1 and TSEG2 + 1 quanta of brp clocks each.
    return t.brp * (t.tseg1 + t.tseg2 + 3);
}

NTSTATUS baud_decode_ctrl(UCHAR ctrl_type, ULONG clock, ULONG code, BAUD_CONVERT_ROUTINE convert, PVOID context,
                          PNUC_BITRATE_INFO info, ULONG limits) {
    if (info == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    info->ctrl_type = ctrl_type;
    info->clock = clock;
    info->deviation = 0;
    info->data_rate = 0;
    info->data_tq_before = 0;
    info->data_tq_after = 0;
    info->data_sjw = 0;
    info->brx_mode = 0;
    info->reg = code;

    if (code == CAN_BAUD_NONE) {
        info->status = NUC_BITRATE_STATUS_NONE;
        info->rate = 0;
        info->tq_before = 0;
        info->tq_after = 0;
        info->sjw = 0;
        info->flags = 0;
        return STATUS_SUCCESS;
    }

    ULONG word = code & ~CAN_BAUD_LISTEN_ONLY;
    if ((word & CAN_BAUD_RAW) == 0) {
        ULONG converted = 0;
        const NTSTATUS status = convert != nullptr ? convert(context, word, &converted) : STATUS_NOT_SUPPORTED;
        if (status == STATUS_NOT_SUPPORTED && word < BAUD_TABLE_SIZE) {
            const NTSTATUS searched = baud_calc_bittiming_ctrl(ctrl_type, clock, baud_rate_table[word], info, limits);
            if (searched == STATUS_NOT_IMPLEMENTED) {
                info->status = ULONG(STATUS_NOT_IMPLEMENTED);
            }
            return searched;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        word = converted;
    } else if (word & CAN_BAUD_NUMERIC) {
        return STATUS_INVALID_PARAMETER;  // neither a register word nor a rate
    }

    Timing t{};
    if (clock == 0 || !decode_word(ctrl_type, word, t)) {
        info->status = ULONG(STATUS_NOT_IMPLEMENTED);
        return STATUS_NOT_IMPLEMENTED;
    }
    const ULONG before = t.tseg1 + 2;
    const ULONG after = t.tseg2 + 1;
    info->status = NUC_BITRATE_STATUS_VALID;
    info->tq_before = UCHAR(before);
    info->tq_after = UCHAR(after);
    info->sjw = UCHAR(t.sjw);
    info->rate = clock / ((before + after) * t.brp);
    info->flags = t.triple ? NUC_BITRATE_FLAG_TRIPLE_SAMPLING : 0;
    info->reg = word | CAN_BAUD_RAW;
    return STATUS_SUCCESS;
}
