// Surprise removal of the board, and the stop of a request the driver holds while the card
// leaves the working state.
#include "nucleus.h"
#include "qelcan_pnp.h"

void QelcanEvtDeviceSurpriseRemoval(WDFDEVICE device) {
    PCAN_CARD card = qelcan_get_card(device);
    // Nothing touches the missing board any more; what open files hold is released by the
    // device cleanup.
    WriteUCharRelease(&card->board_down, 1);
    {
        OsifMutexGuard card_lock(&card->mutex);
        for (PCAN_NODE node : card->nets) {
            if (!node || !node->nucleus) continue;
            OsifMutexGuard net_lock(&node->mutex);
            qelcan_abort_net_handles(node);
        }
    }
    card->queue_purged = 1;
    WdfIoQueuePurge(card->queue, nullptr, nullptr);
}

void QelcanEvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG) {
    PCAN_OPEN_HANDLE h = qelcan_request_handle(request);
    // A request without a handle is completed by the dispatcher at once.
    if (!h || !h->net) return;
    OsifMutexGuard lock(&h->net->mutex);
    nuc_tx_abort(h, STATUS_CANCELLED);
    if (h->ocb) nuc_rx_abort(h, STATUS_CANCELLED);
    if (h->ocb) nuc_sync_abort(h, STATUS_CANCELLED);
    // A write whose frames are still in the board's FIFO ends when the board reports their
    // abort; the request stays with the driver until then. Decided under the net mutex, which
    // every completion of the handle's read and write holds.
    if (h->read_request == request || h->write_request == request) WdfRequestStopAcknowledge(request, FALSE);
}
