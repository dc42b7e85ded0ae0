// What the timeslice and GPIO handlers share: completing a taken event record and posting the
// answer of a read command in the controller node's receive buffer. Net mutex held.
#pragma once

#include "nucleus.h"
#include "qelacc.h"

// The record is taken: it completes with status 0 at the current net time.
inline void qelacc_unit_event_done(PCAN_NODE node, PNUC_MSG msg) {
    ULONG64 ts = 0;
    qelacc_timestamp_get(node, &ts);
    msg->timestamp = ts;
    nuc_done_post(node, STATUS_SUCCESS, nuc_tx_entry_of(msg));
}

// Fills the controller node's receive buffer with `fill`(record, current net time) and posts it;
// the answer is dropped when the nucleus has no buffer to give.
template <typename Fill>
void qelacc_unit_answer(PCAN_NODE node, Fill fill) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    if (!ctrl->rx_buf) nuc_event_buf_swap(node, &ctrl->rx_buf);
    if (!ctrl->rx_buf) return;
    ULONG64 ts = 0;
    qelacc_timestamp_get(node, &ts);
    fill(ctrl->rx_buf, ts);
    nuc_event_buf_swap(node, &ctrl->rx_buf);
}
