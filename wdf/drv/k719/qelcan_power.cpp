// Entering and leaving the working state. Entry attaches the board again after a sleep, starts
// it, restores the identifier filters and lets requests flow; every exit ends the pending reads
// and writes, resets the bit rates and purges the request queue, and stops or frees the board
// according to the target state.
#include "board.h"
#include "nucleus.h"
#include "qelacc.h"
#include "qelcan_event_log.h"
#include "qelcan_pnp.h"

namespace {

bool on_net(PCAN_NODE node, PCAN_OPEN_HANDLE h) {
    for (PCAN_OPEN_HANDLE x = nuc_handle_next(node, nullptr); x; x = nuc_handle_next(node, x))
        if (x == h) return true;
    return false;
}

}  // namespace

void qelcan_abort_net_handles(PCAN_NODE node) {
    // An abort may finish a close, which releases the net mutex while it frees the handle: the
    // walk starts again when the handle it would visit next has gone meanwhile.
    PCAN_OPEN_HANDLE h = nuc_handle_next(node, nullptr);
    while (h) {
        PCAN_OPEN_HANDLE next = nuc_handle_next(node, h);
        nuc_tx_abort(h, STATUS_CANCELLED);
        if (h->ocb) nuc_rx_abort(h, STATUS_CANCELLED);
        // A controller command kept to finish later would never finish on a board that leaves.
        if (h->ocb) nuc_sync_abort(h, STATUS_CANCELLED);
        h = (next && !on_net(node, next)) ? nuc_handle_next(node, nullptr) : next;
    }
}

NTSTATUS QelcanEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    PCAN_CARD card = qelcan_get_card(device);
    NTSTATUS status = STATUS_SUCCESS;
    // From D3Final hardware preparation has attached the board; from a sleep state the card's
    // power state still names it and the board attaches as on resume.
    if (previous != WdfPowerDeviceD3Final) {
        status = can_board_attach(card, 1);
        if (!NT_SUCCESS(status)) qelcan_log_board_refused(card);
    }
    WriteUCharRelease(&card->board_down, 0);
    return status;
}

NTSTATUS QelcanEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    PCAN_CARD card = qelcan_get_card(device);
    const NTSTATUS status = qelacc_board_start(card) ? STATUS_DEVICE_CONFIGURATION_ERROR : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) qelcan_watchdog_start(card);
    if (previous == WdfPowerDeviceD3Final) {
        for (PCAN_NODE node : card->nets) {
            if (!node) continue;
            OsifMutexGuard lock(&node->mutex);
            if (!(node->features & CAN_FEATURE_LIN)) node->features |= card->flags;
        }
        // The first start finds the queue as device add made it; a start after a rebalance finds
        // it purged by the exit before and must let requests in again.
        if (card->queue_purged) {
            card->queue_purged = 0;
            WdfIoQueueStart(card->queue);
        }
    } else {
        for (PCAN_NODE node : card->nets) {
            if (!node || !node->nucleus) continue;
            OsifMutexGuard lock(&node->mutex);
            nuc_idfilter_restore(node);
        }
        card->queue_purged = 0;
        WdfIoQueueStart(card->queue);
    }
    card->power_state = QELCAN_POWER_D0;
    return status;
}

NTSTATUS QelcanEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    PCAN_CARD card = qelcan_get_card(device);
    // The board leaves the working state, and a sleeping board does not answer.
    qelcan_watchdog_stop(card);
    // A board pulled out of the working state leaves it before the surprise removal is reported:
    // it reads all ones and reports no abort, so the aborts below must not wait for it.
    if (!qelcan_board_answers(card)) WriteUCharRelease(&card->board_down, 1);
    for (PCAN_NODE node : card->nets) {
        if (!node || !node->nucleus) continue;
        OsifMutexGuard lock(&node->mutex);
        nuc_sched_cleanup(node);
        qelcan_abort_net_handles(node);
        nuc_baud_reset(node);
    }
    WdfIoQueuePurgeSynchronously(card->queue);
    card->queue_purged = 1;
    return STATUS_SUCCESS;
}

NTSTATUS QelcanEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    PCAN_CARD card = qelcan_get_card(device);
    switch (target) {
    case WdfPowerDeviceD1: card->power_state = QELCAN_POWER_D1; break;
    case WdfPowerDeviceD2: card->power_state = QELCAN_POWER_D2; break;
    case WdfPowerDeviceD3:
        qelacc_board_stop(card, 0);  // the rings and their threads stay
        card->power_state = QELCAN_POWER_D3;
        break;
    case WdfPowerDevicePrepareForHibernation: break;
    default:
        qelacc_board_stop(card, 0);
        qelacc_busmaster_free(card);
        card->power_state = QELCAN_POWER_OFF;
        WriteUCharRelease(&card->board_down, 1);
        break;
    }
    return STATUS_SUCCESS;
}
