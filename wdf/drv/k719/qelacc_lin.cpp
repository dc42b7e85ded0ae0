// The qelLIN core of a LIN net: one transfer at a time from the net's transmit queue, and the
// ring handler that turns the core's LIN-done messages into transmit completions and received
// headers and responses.
#include <algorithm>

#include "nucleus.h"
#include "nucleus_list.h"
#include "qelacc.h"
#include "qelacc_units.h"
#include "telvo_length.h"
#include "telvo_result.h"

namespace {

// Byte offsets of the core's 8-bit registers (the low byte of each big-endian word).
constexpr ULONG kLinData = 0x00;
constexpr ULONG kLinPointer = 0x04;
constexpr ULONG kLinHeaderId = 0x08;
constexpr ULONG kLinControl = 0x14;
constexpr ULONG kLinHeaderClear0 = 0x20;
constexpr ULONG kLinHeaderClear1 = 0x24;

constexpr UCHAR kPointerRestart = 0x80;
constexpr UCHAR kCtrlHeader = 0x81;
constexpr UCHAR kCtrlAfterHeader = 0x01;
constexpr UCHAR kCtrlReceive = 0x3B;
constexpr UCHAR kCtrlCancel = 0x00;

constexpr UCHAR kStateIdle = 0;
constexpr UCHAR kStateHeader = 1;
constexpr UCHAR kStateResponse = 2;
constexpr UCHAR kStateReceiving = 3;

// LSR bits of a LIN-done message.
constexpr UCHAR kLsrHeaderOnly = 0x01;
constexpr UCHAR kLsrFinished = 0x02;
constexpr UCHAR kLsrError = 0x04;
constexpr UCHAR kLsrCancelled = 0x08;
constexpr UCHAR kLsrBytes = 0xF0;  // the response's data bytes plus 1, 0 for none

constexpr ULONG kLinMaxData = 8;

UCHAR read8(PUCHAR block, ULONG offset) {
    return READ_REGISTER_UCHAR(reinterpret_cast<volatile UCHAR *>(block + offset + 3));
}

void control(PCTRL_NODE ctrl, UCHAR value) {
    ctrl->lin_control = value;
    qelacc_write8(ctrl->core_regs, kLinControl, value);
}

bool is_event(ULONG id) { return id >= CAN_EVENT_ID_FIRST && id <= CAN_EVENT_ID_LAST; }

bool is_header(const NUC_MSG *msg) { return (msg->len & (CAN_LEN_FD | CAN_LEN_RTR)) == CAN_LEN_RTR; }

// The first entry of the net's transmit queue is a header to send.
bool next_is_header(PCAN_NODE node) {
    PNUC_ELEM first = nuc_list_first(&node->nucleus->txq.head);
    if (!first) return false;
    const auto entry = static_cast<const NUC_TX_ENTRY *>(first->record);
    return !is_event(entry->msg.id) && is_header(&entry->msg);
}

ULONG64 now(PCAN_NODE node) {
    ULONG64 ts = 0;
    qelacc_timestamp_get(node, &ts);
    return ts;
}

// Takes the pending entry off the controller node and completes it.
void complete_pending(PCAN_NODE node, PCTRL_NODE ctrl, NTSTATUS status, ULONG64 timestamp) {
    PNUC_MSG msg = ctrl->lin_pending;
    ctrl->lin_pending = nullptr;
    msg->timestamp = timestamp;
    nuc_done_post(node, status, nuc_tx_entry_of(msg));
}

// The ring of the LIN net: the controller node's, or (without one) the one the overview's LIN
// configuration names for the net.
PBM_RING_HOST lin_ring_of(PCAN_NODE net) {
    if (net->ctrl && net->ctrl->ring) return net->ctrl->ring;
    PCAN_CARD card = net->card;
    if (card->first_lin_net < 0) return nullptr;
    const ULONG first = qelacc_field_get<QELACC_OV_LIN_FIRST_RING>(qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG));
    const ULONG r = first + net->index - static_cast<ULONG>(card->first_lin_net);
    return r < QELCAN_CARD_RINGS ? &card->rings[r] : nullptr;
}

// One LIN-done message (net mutex held).
void lin_message(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG_LIN &m) {
    const UCHAR lsr = m.line_status;
    if (m.id != BM_MSG_ID_LIN_DONE || !(lsr & kLsrFinished)) return;

    if (ctrl->lin_state == kStateHeader || ctrl->lin_state == kStateResponse) {
        // A transfer of this node ends.
        if (!ctrl->lin_pending) return;
        NTSTATUS status = (lsr & kLsrCancelled) ? STATUS_CANCELLED : STATUS_SUCCESS;
        if (lsr & kLsrError) {
            ctrl->lin_pending->data[0] = lsr;
            ctrl->lin_pending->data[1] = m.line_error;
            status = static_cast<NTSTATUS>(TELVO_TX_ERROR);
        }
        // A header that went out is followed by its response phase, which the core reports
        // with a LIN-done of its own.
        ctrl->lin_phase_open = ctrl->lin_state == kStateHeader && status == STATUS_SUCCESS;
        ctrl->lin_state = kStateIdle;
        complete_pending(node, ctrl, status, m.timestamp);
        lin_tx_start(node);
        return;
    }

    // Whatever ends now ends the response phase of a header of this node too.
    const bool phase_ended = ctrl->lin_phase_open != 0;
    ctrl->lin_phase_open = 0;

    if (lsr & (kLsrError | kLsrCancelled)) {
        // A cancelled transfer of this node is reported, or a transfer failed. An entry still
        // pending here is a cancelled one, also when a header of another node put the core into
        // the receiving state meanwhile; its report does not depend on a receive buffer either:
        // the entry would otherwise never complete.
        if (ctrl->lin_pending) complete_pending(node, ctrl, STATUS_CANCELLED, m.timestamp);
        // The transfer this node was receiving has ended too; staying in the receiving state
        // would refuse every frame queued until some other transfer arrives.
        if (ctrl->lin_state == kStateReceiving) ctrl->lin_state = kStateIdle;
        lin_tx_start(node);
        return;
    }

    if (!ctrl->rx_buf) nuc_event_buf_swap(node, &ctrl->rx_buf);
    PNUC_MSG rec = ctrl->rx_buf;
    if (!rec) {
        ctrl->lin_state = kStateIdle;
        if (phase_ended) lin_tx_start(node);
        return;
    }
    const UCHAR id = static_cast<UCHAR>(m.lin_id & 0xFF);
    if (lsr & kLsrHeaderOnly) {
        RtlZeroMemory(rec, sizeof *rec);
        rec->id = id;
        rec->len = CAN_LEN_RTR;
    } else {
        const ULONG n = qelacc_field_get<kLsrBytes>(lsr);
        if (n == 0) {
            ctrl->lin_state = kStateIdle;
            // A header of this node that waited for the empty response phase goes out now.
            if (phase_ended) lin_tx_start(node);
            return;
        }
        RtlZeroMemory(rec, sizeof *rec);
        rec->id = id;
        rec->len = static_cast<UCHAR>(n - 1);
        qelacc_write8(ctrl->core_regs, kLinPointer, kPointerRestart);
        // The core holds at most 8 response bytes; a larger count is read no further.
        const ULONG count = std::min(n - 1, kLinMaxData);
        for (ULONG i = 0; i < count; ++i) rec->data[i] = read8(ctrl->core_regs, kLinData);
    }
    rec->timestamp = m.timestamp;
    ctrl->lin_state = kStateIdle;
    nuc_event_buf_swap(node, &ctrl->rx_buf);
    lin_tx_start(node);
}

}  // namespace

void lin_tx_start(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    while (!ctrl->lin_pending) {
        if (ctrl->lin_phase_open && next_is_header(node)) {
            // The response phase of this node's last header is still open: a new header now
            // would be taken for the end of that phase, and a response in it would be lost.
            // The core is told that this node does not answer; the header waits for the end.
            if (ctrl->lin_control & 0x80) control(ctrl, kCtrlAfterHeader);
            return;
        }
        PNUC_MSG msg = nullptr;
        nuc_txq_pop(node, &msg);
        if (!msg) {
            if (ctrl->lin_control & 0x80) control(ctrl, kCtrlAfterHeader);
            return;
        }
        ctrl->lin_pending = msg;
        if (is_event(msg->id)) {
            complete_pending(node, ctrl, STATUS_INVALID_PARAMETER, now(node));
            continue;
        }
        if (ctrl->lin_state != kStateIdle) {
            complete_pending(node, ctrl, static_cast<NTSTATUS>(TELVO_CONTR_BUSY), now(node));
            continue;
        }
        PUCHAR core = ctrl->core_regs;
        if (is_header(msg)) {
            ctrl->lin_state = kStateHeader;
            qelacc_write8(core, kLinHeaderId, static_cast<UCHAR>(msg->id & 0xFF));
            qelacc_write8(core, kLinHeaderClear0, 0);
            qelacc_write8(core, kLinHeaderClear1, 0);
            control(ctrl, kCtrlHeader);
            return;
        }
        ctrl->lin_state = kStateResponse;
        // A LIN response carries at most 8 bytes: the core has no room for more, and a larger
        // count would not fit the control byte's length field.
        const ULONG n = std::min<ULONG>(can_data_length(msg->len), kLinMaxData);
        qelacc_write8(core, kLinPointer, kPointerRestart);
        for (ULONG i = 0; i < n; ++i) qelacc_write8(core, kLinData, msg->data[i]);
        control(ctrl, static_cast<UCHAR>((n & 0x0F) * 4 + 2));
        return;
    }
}

void lin_tx_cancel(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    if (ctrl->lin_state != kStateHeader && ctrl->lin_state != kStateResponse) return;
    ctrl->lin_state = kStateIdle;
    control(ctrl, kCtrlCancel);
}

void lin_tx_reset(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    ctrl->lin_state = kStateIdle;
    ctrl->lin_phase_open = 0;
    ctrl->lin_control = 0;
    if (ctrl->lin_pending && node->nucleus) complete_pending(node, ctrl, STATUS_CANCELLED, now(node));
    ctrl->lin_pending = nullptr;
}

void qelacc_lin_no_response(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl || ctrl->lin_state != kStateIdle) return;
    control(ctrl, kCtrlReceive);
    ctrl->lin_state = kStateReceiving;
}

void lin_ring_dpc(PVOID slot) {
    PCAN_NODE net = *static_cast<PCAN_NODE *>(slot);
    if (!net || !net->card) return;
    PCAN_CARD card = net->card;
    OsifMutexGuard lock(&net->mutex);
    PBM_RING_HOST ring = lin_ring_of(net);
    if (!ring || !ring->counter) return;
    ULONG c = ReadULongAcquire(ring->counter);
    PCTRL_NODE ctrl = net->ctrl;
    if (!ctrl) {
        // Not attached (or detached): the messages have no taker.
        qelacc_ring_set_read_index(ring, c & BM_COUNTER_INDEX);
        qelacc_ring_acknowledge(card, net->core_regs, ring, c);
        return;
    }
    ++ctrl->handler_runs;
    bool nothing_seen = true;
    while ((c & BM_COUNTER_INDEX) != ring->read_index) {
        nothing_seen = false;
        const BM_MSG msg = ring->ring[ring->read_index];
        qelacc_ring_advance(ring);
        lin_message(net, ctrl, msg.lin);
        c = ReadULongAcquire(ring->counter);
    }
    qelacc_ring_acknowledge(card, ctrl->core_regs, ring, c);
    if (nothing_seen) ++ctrl->idle_runs;
}
