// The handler of a CAN core's ring, run in the ring's own thread: it drains the ring, has each
// message decoded, runs the nucleus backend in batches, reclaims finished transmit FIFO slots,
// refills the FIFOs and acknowledges the ring to the core.
#include "nucleus.h"
#include "qelacc.h"

namespace {

void run_backend(PCAN_NODE node) {
    PNUC_NODE n = node->nucleus;
    if (n && n->backend) n->backend(n->backend_arg);
}

// Frees the done slots at the read index, oldest first; a done slot behind an unfinished one
// waits.
void reclaim(TX_FIFO &f) {
    while (f.count > 0 && f.status[f.read_index] != TX_SLOT_PENDING) {
        f.entries[f.read_index] = nullptr;
        f.status[f.read_index] = TX_SLOT_PENDING;
        --f.count;
        f.read_index = (f.read_index + 1) % static_cast<LONG>(TX_FIFO_SLOTS);
    }
}

ULONG64 message_timestamp(const BM_MSG *msg) {
    return msg->id == BM_MSG_ID_RXTX_DONE ? msg->rxtx.timestamp : msg->status.timestamp;
}

}  // namespace

void qelacc_ring_acknowledge(PCAN_CARD card, PUCHAR core, PBM_RING_HOST ring, ULONG c) {
    if (card->msi) {
        WriteULongRelease(&ring->acked, c);
        qelacc_write(core, QELACC_CAN_BM_COUNTER, c);
        return;
    }
    if (c == ReadULongAcquire(&ring->acked)) return;
    osif_spinlock_acquire(&card->spinlock);
    qelacc_write(core, QELACC_CAN_BM_COUNTER, c);
    WriteULongRelease(&ring->acked, c);
    qelacc_write(core, QELACC_CAN_BM_MASK, 1);  // the interrupt routine masked the ring
    osif_spinlock_release(&card->spinlock);
}

BOOLEAN ctrl_create_can_event(PCAN_NODE node, PCTRL_NODE ctrl, ULONG64 timestamp) {
    if (!ctrl->rx_buf) {
        DbgPrint("%s: flagStatusEvent OOOOPS, no cm\n", "ctrl_create_can_event");
        nuc_rx_buf_swap(node, &ctrl->rx_buf);
        if (!ctrl->rx_buf) {
            DbgPrint("%s: flagStatusEvent ...still no cm!!!\n", "ctrl_create_can_event");
            return FALSE;
        }
    }
    NUC_STATE_COUNTS counts{ctrl->flagged_since_event, ctrl->overruns_since_event};
    nuc_event_ctrl_state(ctrl->rx_buf, node->state >> 30, &counts, timestamp);
    ctrl->flagged_since_event = 0;
    ctrl->overruns_since_event = 0;
    nuc_rx_buf_swap(node, &ctrl->rx_buf);
    return TRUE;
}

void ctrl_dpc_can(PVOID slot) {
    PCAN_NODE net = *static_cast<PCAN_NODE *>(slot);
    if (!net || !net->card) return;
    PCAN_CARD card = net->card;
    BM_RING_HOST &ring = card->rings[net->index + 1];
    if (!ring.counter) return;
    LONG last_tx = -1;
    LONG last_ts = -1;
    bool nothing_seen = true;
    ULONG c = ReadULongAcquire(ring.counter);

    OsifMutexGuard lock(&net->mutex);
    PCTRL_NODE ctrl = net->ctrl;
    if (!ctrl) {
        // No controller node (not attached yet, or detached): the messages have no taker.
        qelacc_ring_set_read_index(&ring, c & BM_COUNTER_INDEX);
        qelacc_ring_acknowledge(card, net->core_regs, &ring, c);
        return;
    }
    ++ctrl->handler_runs;

    ULONG posted = 0;
    bool completed = false;
    while ((c & BM_COUNTER_INDEX) != ring.read_index) {
        nothing_seen = false;
        const BM_MSG *msg = &ring.ring[ring.read_index];
        qelacc_ring_advance(&ring);
        // The decoder takes the mutex for each message; requests of the net run in between.
        lock.unlock();

        ULONG flags = 0;
        ctrl_process_message(net, ctrl, msg, &flags);
        posted += flags & CTRL_MSG_POSTED;
        completed = completed || (flags & CTRL_MSG_COMPLETED);
        if (msg->id != BM_MSG_ID_CAN_FD_DATA_0 && msg->id != BM_MSG_ID_CAN_FD_DATA_1) {
            last_tx = msg->rxtx.tx_level;
            last_ts = msg->rxtx.ts_level;
        }

        lock.lock();
        if (net->ctrl != ctrl) {
            // Detached while the message was decoded: the rest goes unread.
            qelacc_ring_set_read_index(&ring, c & BM_COUNTER_INDEX);
            qelacc_ring_acknowledge(card, net->core_regs, &ring, c);
            return;
        }
        if ((flags & CTRL_MSG_STATE_EVENT) && ctrl_create_can_event(net, ctrl, message_timestamp(msg))) ++posted;
        if (posted >= ctrl->backend_batch) {
            run_backend(net);
            posted = 0;
        }
        c = ReadULongAcquire(ring.counter);
        if (c & BM_COUNTER_STOP) break;
    }

    if (posted || completed) run_backend(net);
    if (completed) {
        reclaim(ctrl->fifo);
        reclaim(ctrl->fifo_ts);
        qelacc_tx_start(net, last_tx, FALSE);
        qelacc_tx_start(net, last_ts, TRUE);
    }
    qelacc_ring_acknowledge(card, ctrl->core_regs, &ring, c);
    if (nothing_seen) ++ctrl->idle_runs;
}
