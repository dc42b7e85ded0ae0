// Receive distribution: one record of a net (from the bus, or a frame a handle sent on it) goes to
// every party that the identifier filter lists for its identifier: receive objects take the
// frame, transmit objects answer remote frames (LIN: headers), and handles get the record in
// their receive FIFO as their marks and open flags ask.
#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace {

constexpr UCHAR kRemoteMask = CAN_LEN_FD | CAN_LEN_RTR;

// Queues the answer of an armed transmit object: a copy from its owner's object entries on the
// net's transmit queue. No entry, no answer (and a once-armed object stays armed): the pool is
// not grown here; arming the object reserved entries for its answers.
void queue_answer(PNUC_NODE n, PNUC_TX_ENTRY object, bool *kick) {
    POCB owner = object->owner ? object->owner->ocb : nullptr;
    PNUC_TX_ENTRY copy = owner ? nuc_obj_entry_take(owner) : nullptr;
    if (!copy) return;
    copy->msg = object->msg;
    // An answer is no copy of the schedule: it neither counts against the object's copies in
    // flight nor takes a scheduled copy's place in the queue.
    copy->flags = object->flags & ~NUC_TXF_RUNNING;
    copy->owner = object->owner;
    ++owner->obj_copies;
    nuc_list_append(&n->txq.head, &copy->elem);
    *kick = true;
    if (object->flags & NUC_TXF_AUTO_ONCE) object->flags &= ~NUC_TXF_AUTO_ANSWER;
}

// The receive object of the identifier takes the frame and counts it.
void store_object(PNUC_NODE n, const NUC_MSG *msg) {
    PNUC_RX_ENTRY object = nuc_rxobj_lookup(n, msg->id);
    if (!object) return;
    const UCHAR received = object->msg.lost;
    object->msg = *msg;
    object->msg.len &= static_cast<UCHAR>(~CAN_LEN_ECHO);
    object->msg.lost = static_cast<UCHAR>(received + 1);
}

// The answer is queued after the walk: what the controller posts back from a kick must not run
// while the walk holds a filter node.
void kick_if_idle(PCAN_NODE node, PNUC_NODE n, bool kick) {
    if (kick && nuc_list_empty(&n->inflight.head)) qelacc_tx_kick(node);
}

}  // namespace

void nuc_rx_distribute(PCAN_NODE node, PNUC_MSG msg, PCAN_OPEN_HANDLE sender) {
    if (node->features & CAN_FEATURE_LIN) {
        nuc_rx_distribute_lin(node, msg);
        return;
    }
    PNUC_NODE n = node->nucleus;
    const UCHAR len = msg->len;
    const bool remote = (len & kRemoteMask) == CAN_LEN_RTR;
    const bool fd = (len & CAN_LEN_FD) != 0;
    PNUC_FILTER_NODE list = nuc_filter_lookup(n, msg->id);
    if (!list) return;

    PCAN_OPEN_HANDLE answering = nullptr;
    bool kick = false;
    for (PNUC_FILTER_NODE f = list; f; f = f->next) {
        for (ULONG i = 0; i < f->count; ++i) {
            msg->len = len;  // a mark given to one handle does not reach the next
            const UCHAR marks = f->marks[i];
            if (nuc_filter_ref_is_rxobj(f->slot[i])) {
                if (!(marks & NUC_MARK_OBJECT)) {
                    DbgPrint("qel can: Internal Driver Error (FILTER_OBJ not set)! Please contact qel!\n");
                    continue;
                }
                if (!remote) store_object(n, msg);
                continue;
            }
            auto handle = static_cast<PCAN_OPEN_HANDLE>(f->slot[i]);
            POCB o = handle->ocb;
            if (!o) continue;
            if (sender) {
                if (handle == sender || (o->open_flags & CAN_MODE_NO_OTHER_TX)) continue;
                if (o->open_flags & CAN_MODE_OTHER_TX) msg->len |= CAN_LEN_ECHO;
            }
            if (remote) {
                if (marks & NUC_MARK_AUTO_ANSWER) {
                    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, msg->id);
                    if (object && (object->flags & NUC_TXF_AUTO_ANSWER)) {
                        answering = object->owner;
                        queue_answer(n, object, &kick);
                    }
                }
                // The answering handle sees the remote frame it answered only with local echo.
                if ((marks & NUC_MARK_REMOTE) && (handle != answering || (o->open_flags & CAN_MODE_LOCAL_ECHO)))
                    nuc_fifo_put(handle, msg);
                continue;
            }
            if (marks & NUC_MARK_OBJECT)
                DbgPrint("qel can: Internal Driver Error (FILTER_OBJ set for ocb)! Please contact qel!\n");
            if (marks & (fd ? NUC_MARK_FD : NUC_MARK_DATA)) nuc_fifo_put(handle, msg);
        }
    }
    msg->len = len;
    kick_if_idle(node, n, kick);
}

void nuc_rx_distribute_lin(PCAN_NODE node, PNUC_MSG msg) {
    PNUC_NODE n = node->nucleus;
    const UCHAR len = msg->len;
    const bool header = (len & kRemoteMask) == CAN_LEN_RTR;
    PNUC_FILTER_NODE list = nuc_filter_lookup(n, msg->id);
    if (!list) return;

    // A header that no transmit object of this node answers: the core receives what another
    // node answers.
    const bool unanswered = header && !nuc_txobj_lookup(n, msg->id);
    bool kick = false;
    for (PNUC_FILTER_NODE f = list; f; f = f->next) {
        for (ULONG i = 0; i < f->count; ++i) {
            msg->len = len;
            const UCHAR marks = f->marks[i];
            if (nuc_filter_ref_is_rxobj(f->slot[i])) {
                if (!(marks & NUC_MARK_OBJECT)) {
                    DbgPrint("qel can: Internal Driver Error (FILTER_OBJ not set)! Please contact qel!\n");
                    continue;
                }
                if (header) {
                    if (unanswered) qelacc_lin_no_response(node);
                } else {
                    store_object(n, msg);
                }
                continue;
            }
            auto handle = static_cast<PCAN_OPEN_HANDLE>(f->slot[i]);
            if (!handle->ocb) continue;
            if (header) {
                if (marks & NUC_MARK_AUTO_ANSWER) {
                    PNUC_TX_ENTRY object = nuc_txobj_lookup(n, msg->id);
                    if (object && (object->flags & NUC_TXF_AUTO_ANSWER) && object->msg.len != 0)
                        queue_answer(n, object, &kick);
                } else if (unanswered) {
                    qelacc_lin_no_response(node);
                }
                if (marks & NUC_MARK_REMOTE) nuc_fifo_put(handle, msg);
                continue;
            }
            if (marks & NUC_MARK_OBJECT)
                DbgPrint("qel can: Internal Driver Error (FILTER_OBJ set for ocb)! Please contact qel!\n");
            if (marks & NUC_MARK_DATA) nuc_fifo_put(handle, msg);
        }
    }
    msg->len = len;
    kick_if_idle(node, n, kick);
}
