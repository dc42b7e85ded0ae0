// Auto-baud: the net listens at one candidate rate after the other until the controller sees a
// frame. Every candidate is programmed listen-only, so the node never acknowledges a frame or
// sends an error frame at a rate that may be wrong.
#include "nucleus_autobaud.h"

#include "qelacc_ctrl.h"

// 1000000, 800000, 666666, 500000, 333333, 250000, 166666, 125000, 100000, 83333, 66666, 50000,
// 33333, 20000, 12500, 10000 bit/s; 1600000 is never tried.
const UCHAR nuc_autobaud_candidates[NUC_AUTOBAUD_CANDIDATES] = {0, 14, 1, 2, 3, 4, 5, 6, 7, 16, 8, 9, 10, 11, 12, 13};

namespace {

ULONG candidate_mask(PNUC_NODE n) {
    const ULONG mask = n->ab_mask & NUC_AUTOBAUD_MASK_ALL;
    return mask ? mask : NUC_AUTOBAUD_MASK_ALL;
}

// Moves to the next candidate of the mask, back to the first after the last.
void next_candidate(PNUC_NODE n) {
    n->ab_remaining >>= 1;
    if (n->ab_remaining == 0) {
        n->ab_index = 0;
        n->ab_remaining = candidate_mask(n);
    } else {
        ++n->ab_index;
    }
    while (!(n->ab_remaining & 1) && n->ab_remaining) {
        ++n->ab_index;
        n->ab_remaining >>= 1;
    }
}

}  // namespace

void nuc_autobaud_first(PNUC_NODE n) {
    const ULONG mask = candidate_mask(n);
    n->ab_index = 0;
    while (!(mask & (1u << n->ab_index))) ++n->ab_index;
    n->ab_remaining = mask >> n->ab_index;
}

NTSTATUS nuc_autobaud_decode(PCAN_NODE node, PNUC_BITRATE_INFO info, PULONG word) {
    const ULONG code = nuc_autobaud_candidates[node->nucleus->ab_index % NUC_AUTOBAUD_CANDIDATES];
    *info = NUC_BITRATE_INFO{};
    const NTSTATUS status = baud_decode(node, code | CAN_BAUD_LISTEN_ONLY, info);
    *word = status == STATUS_SUCCESS ? info->reg : code;
    return status;
}

void nuc_autobaud_detection(PCAN_NODE node, bool on) {
    ULONG value = on ? 1 : 0;
    ULONG out_len = 0;
    qelacc_ctrl_ioctl(node, nullptr, nullptr, NUC_CMD_AUTOBAUD, &value, sizeof value, nullptr, &out_len);
}

void nuc_bitrate_take(PNUC_NODE n, const NUC_BITRATE_INFO &info) {
    const ULONG code = n->bitrate.baud_code;
    const ULONG pending = n->bitrate.reg;
    n->bitrate = info;
    n->bitrate.baud_code = code;
    n->bitrate.reg = pending;
}

NTSTATUS nuc_bitrate_program(PCAN_NODE node, PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG word,
                             PULONG announce) {
    ULONG answer = 0;
    ULONG out_len = sizeof answer;
    const NTSTATUS status =
        qelacc_ctrl_ioctl(node, handle, completion, NUC_CMD_SET_BAUD, &word, sizeof word, &answer, &out_len);
    if (announce) *announce = (status == STATUS_SUCCESS && out_len >= sizeof answer) ? answer : 0;
    return status;
}

NTSTATUS nuc_autobaud_step(PCAN_NODE node, ULONG error) {
    PNUC_NODE n = node->nucleus;
    // A report that crossed the end of auto-baud (a new setting) changes nothing.
    if (!n || !baud_is_autobaud(n->bitrate.baud_code)) return STATUS_INVALID_DEVICE_STATE;

    NUC_BITRATE_INFO info;
    ULONG word = 0;
    if (error) {
        next_candidate(n);
        nuc_autobaud_detection(node, true);
        NTSTATUS status = nuc_autobaud_decode(node, &info, &word);
        if (status != STATUS_SUCCESS) return status;
        status = nuc_bitrate_program(node, nullptr, nullptr, word | CAN_BAUD_LISTEN_ONLY, nullptr);
        if (status != STATUS_SUCCESS) return status;
        nuc_bitrate_take(n, info);
        nuc_mode_update(node, 0);
        baud_desc_from_code(n->bitrate.baud_code, &n->brx, &n->fd_regs);
        return STATUS_SUCCESS;
    }

    // A frame at the current candidate: its rate is the net's from now on.
    nuc_autobaud_detection(node, false);
    const NTSTATUS decoded = nuc_autobaud_decode(node, &info, &word);
    if (decoded != STATUS_SUCCESS && decoded != STATUS_NOT_IMPLEMENTED) return decoded;
    const ULONG listen_only = n->bitrate.baud_code & CAN_BAUD_LISTEN_ONLY;
    n->bitrate.baud_code = nuc_autobaud_candidates[n->ab_index % NUC_AUTOBAUD_CANDIDATES] | listen_only;
    if (decoded == STATUS_SUCCESS) nuc_bitrate_take(n, info);
    const NTSTATUS status = nuc_bitrate_program(node, nullptr, nullptr, word | listen_only, nullptr);
    n->bitrate.reg = NUC_PENDING_NONE;
    ULONG64 now = 0;
    qelacc_timestamp_get(node, &now);
    nuc_event_baudchange(node, &now, FALSE);
    return status;
}
