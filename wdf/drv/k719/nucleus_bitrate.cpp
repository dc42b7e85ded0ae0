// The net's bit rate: setting it from a baud code or from the extended record, the change event
// that announces it, and the transmission flags of the extended record.
#include <cstring>

#include "nucleus_autobaud.h"
#include "qelacc_ctrl.h"

namespace {

constexpr ULONG kCodeFlags = CAN_BAUD_LISTEN_ONLY | CAN_BAUD_SELF_TEST;

// The details and register word of a code that is not auto-baud. STATUS_NOT_IMPLEMENTED: the
// controller type has no decode (the code itself is the register word).
NTSTATUS decode_code(PCAN_NODE node, ULONG code, NUC_BITRATE_INFO &info, ULONG &word) {
    NTSTATUS status;
    const bool none = code == CAN_BAUD_NONE;  // carries the numeric bit, but is none
    if (!none && (code & CAN_BAUD_RAW) && (code & CAN_BAUD_NUMERIC)) return STATUS_INVALID_PARAMETER;
    if (!none && (code & CAN_BAUD_NUMERIC)) {
        // The rate has 24 bits; anything above them is outside the code's format.
        const ULONG rate = code & CAN_BAUD_RAW_MASK;
        if (rate > CAN_BAUD_NUMERIC_MASK) return STATUS_INVALID_PARAMETER;
        status = baud_calc_bittiming(node, rate, &info);
    } else {
        status = baud_decode(node, code, &info);
        if (status == STATUS_NOT_SUPPORTED) {
            // Neither the controller nor the decoder converted it: a table index the driver times itself.
            const ULONG index = code & CAN_BAUD_RAW_MASK;
            if (index >= BAUD_TABLE_SIZE) return STATUS_INVALID_PARAMETER;
            info = NUC_BITRATE_INFO{};
            status = baud_calc_bittiming(node, baud_rate_table[index], &info);
        }
    }
    word = status == STATUS_SUCCESS ? info.reg : code;
    return status;
}

void announce(PCAN_NODE node, bool with_data_phase) {
    ULONG64 now = 0;
    qelacc_timestamp_get(node, &now);
    if (with_data_phase) nuc_event_baudchange(node, &now, TRUE);
    nuc_event_baudchange(node, &now, FALSE);
}

}  // namespace

void nuc_event_baudchange(PCAN_NODE node, const ULONG64 *timestamp, BOOLEAN data_phase) {
    PNUC_NODE n = node->nucleus;
    PNUC_RX_ENTRY buffer = nuc_event_buf_get(node);
    if (!buffer) return;
    CanEvBaudChange payload;
    if (data_phase) {
        payload.baud_code = CAN_BAUD_EXTENDED;
        payload.bitrate = n->bitrate.data_rate;
    } else {
        ULONG code = n->bitrate.baud_code;
        // After an extended setting the event names the code its record stands for.
        if (code == CAN_BAUD_EXTENDED) baud_code_from_desc(&n->brx, &code);
        payload.baud_code = code;
        payload.bitrate = n->bitrate.rate;
    }
    nuc_event_fill(&buffer->msg, CAN_EVENT_BAUD_CHANGE, &payload, CAN_EVENT_BAUD_CHANGE_LEN, timestamp ? *timestamp : 0);
    nuc_event_buf_post(node, buffer);
}

NTSTATUS nuc_mode_update(PCAN_NODE node, USHORT flags) {
    PNUC_NODE n = node->nucleus;
    // A LIN core has neither a transmit pause nor automatic retransmission.
    if (node->features & CAN_FEATURE_LIN) {
        n->tx_len_mark = 0;
        return STATUS_SUCCESS;
    }
    n->tx_len_mark = ((flags & CAN_BRX_FLAG_NO_RETRANSMIT) && (node->features & CAN_FEATURE_NO_RETRANSMIT2))
                         ? NUC_LEN_SINGLE_SHOT
                         : 0;
    // Two nominal bit times in controller clock ticks.
    ULONG pause = 0;
    if ((flags & CAN_BRX_FLAG_TX_PAUSE) && n->bitrate.rate != 0) pause = 2 * (node->ctrl_clock / n->bitrate.rate);
    ULONG out_len = 0;
    return qelacc_ctrl_ioctl(node, nullptr, nullptr, NUC_CMD_TX_PAUSE, &pause, sizeof pause, nullptr, &out_len);
}

NTSTATUS nuc_set_baudrate(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG, PULONG code_in, ULONG length) {
    if (!code_in || length < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    PCAN_NODE node = handle->net;
    PNUC_NODE n = node->nucleus;
    const ULONG code = *code_in;
    if (n->bitrate.reg != NUC_PENDING_NONE) return STATUS_RETRY;
    // The code an extended setting leaves names no rate of its own.
    if ((code & ~kCodeFlags) == CAN_BAUD_EXTENDED) return STATUS_INVALID_PARAMETER;
    const bool autobaud = baud_is_autobaud(code);
    // Auto-baud detection listens to the bus errors of a CAN core.
    if (autobaud && (node->features & CAN_FEATURE_LIN)) return STATUS_NOT_SUPPORTED;
    if (code == n->bitrate.baud_code && !autobaud && !n->bitrate_unsure) return STATUS_SUCCESS;

    n->bitrate.reg = code;
    // Auto-baud detection runs exactly while the net's code is the auto-baud code: a setting that
    // fails leaves it as it was.
    const bool was_autobaud = baud_is_autobaud(n->bitrate.baud_code);
    bool detection_changed = false;
    NUC_BITRATE_INFO info{};
    ULONG word = 0;
    NTSTATUS status;
    if (autobaud) {
        nuc_autobaud_detection(node, true);
        detection_changed = true;
        nuc_autobaud_first(n);
        status = nuc_autobaud_decode(node, &info, &word);
        if (status == STATUS_NOT_IMPLEMENTED) word = code;
        word |= CAN_BAUD_LISTEN_ONLY;  // every candidate, the first included
    } else {
        status = decode_code(node, code, info, word);
        if (status == STATUS_SUCCESS || status == STATUS_NOT_IMPLEMENTED) {
            nuc_autobaud_detection(node, false);
            detection_changed = true;
        }
    }
    ULONG announced = 0;
    if (status == STATUS_SUCCESS || status == STATUS_NOT_IMPLEMENTED) {
        status = nuc_bitrate_program(node, handle, completion, word | (code & kCodeFlags), &announced);
        n->bitrate_unsure = status != STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) {
        if (detection_changed && autobaud != was_autobaud) nuc_autobaud_detection(node, was_autobaud);
        n->bitrate.reg = NUC_PENDING_NONE;
        return status;
    }

    n->bitrate.baud_code = code;
    nuc_bitrate_take(n, info);
    nuc_mode_update(node, 0);
    baud_desc_from_code(code, &n->brx, &n->fd_regs);
    if (announced) announce(node, false);
    n->bitrate.reg = NUC_PENDING_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS nuc_set_baudrate_x(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, ULONG, PCCanBitrateX desc,
                            ULONG length) {
    if (!desc || length < sizeof(CanBitrateX)) return STATUS_INVALID_PARAMETER;
    PCAN_NODE node = handle->net;
    PNUC_NODE n = node->nucleus;
    if (n->bitrate.reg != NUC_PENDING_NONE) return STATUS_RETRY;

    NTSTATUS status;
    if (desc->mode != CAN_BRX_MODE_TIMING) {
        ULONG code = 0;
        status = baud_code_from_desc(desc, &code);
        if (status == STATUS_SUCCESS) {
            status = nuc_set_baudrate(handle, completion, NUC_CMD_SET_BAUD, &code, sizeof code);
            if (status != STATUS_SUCCESS) return status;
            return nuc_mode_update(node, desc->flags);
        }
        if (status != STATUS_UNSUCCESSFUL) return status;  // STATUS_UNSUCCESSFUL: a data phase follows
    }

    NUC_FD_REGSET regs{};
    NUC_BITRATE_INFO info{};
    status = baud_fd_encode(node, desc, &regs, &info);
    if (status != STATUS_SUCCESS) return status;
    if (std::memcmp(&regs, &n->fd_regs, sizeof regs) == 0 && !n->bitrate_unsure) return STATUS_SUCCESS;

    n->bitrate.reg = CAN_BAUD_EXTENDED;
    ULONG answer = 0;
    ULONG out_len = sizeof answer;
    status = qelacc_ctrl_ioctl(node, handle, completion, NUC_CMD_SET_BAUD_X, &regs, sizeof regs, &answer, &out_len);
    n->bitrate_unsure = status != STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) {
        n->bitrate.reg = NUC_PENDING_NONE;
        return status;
    }
    n->bitrate.baud_code = CAN_BAUD_EXTENDED;
    nuc_bitrate_take(n, info);
    n->fd_regs = regs;
    n->brx = *desc;
    nuc_mode_update(node, desc->flags);
    if (out_len >= sizeof answer && answer) announce(node, true);
    n->bitrate.reg = NUC_PENDING_NONE;
    return STATUS_SUCCESS;
}
