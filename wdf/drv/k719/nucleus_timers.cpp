// Routines of the nucleus timers. They run in the timer provider's thread and take the net
// mutex themselves; the handle timers are destroyed before their ocb goes, so they always find it.
#include "nucleus.h"

void nuc_sched_timer_cb(PVOID argument) {
    auto node = static_cast<PCAN_NODE>(argument);
    ExAcquireFastMutex(&node->mutex);
    nuc_tx_schedule(node);
    ExReleaseFastMutex(&node->mutex);
}

void nuc_tx_timeout_cb(PVOID argument) {
    auto handle = static_cast<PCAN_OPEN_HANDLE>(argument);
    PCAN_NODE node = handle->net;
    ExAcquireFastMutex(&node->mutex);
    if (POCB o = handle->ocb) {
        // An expiry whose cancel failed belongs to a write that already finished.
        if (o->stale_expiries > 0)
            --o->stale_expiries;
        else if (o->submitted != 0)
            nuc_tx_abort(handle, TELVO_TX_TIMEOUT);
    }
    ExReleaseFastMutex(&node->mutex);
}

void nuc_rx_timeout_cb(PVOID argument) {
    auto handle = static_cast<PCAN_OPEN_HANDLE>(argument);
    PCAN_NODE node = handle->net;
    ExAcquireFastMutex(&node->mutex);
    nuc_rx_abort(handle, TELVO_RX_TIMEOUT);
    ExReleaseFastMutex(&node->mutex);
}
