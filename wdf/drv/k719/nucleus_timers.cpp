// Routines of the nucleus timers. They run in the timer provider's thread and take the net
// mutex themselves; the handle timers are destroyed before their ocb goes, so they always find it.
//
// An expiry the provider has already taken off its list is not withdrawn by a cancel: its
// routine may get the mutex only after the read or write it was armed for has ended and the
// next one has started. The routine therefore notes the timer's arming count as it expires and
// ends a read or write only while that arming is still the current one, armed, and mostly run.
#include "nucleus.h"
#include "nucleus_arming.h"

void nuc_sched_timer_cb(PVOID argument) {
    auto node = static_cast<PCAN_NODE>(argument);
    OsifMutexGuard lock(&node->mutex);
    nuc_tx_schedule(node);
}

ULONG nuc_tx_timeout_arming(PCAN_OPEN_HANDLE handle) {
    POCB o = handle->ocb;
    return o ? nuc_arming_read(o->tx_arming) : 0;
}

void nuc_tx_timeout_expired(PCAN_OPEN_HANDLE handle, ULONG arming) {
    PCAN_NODE node = handle->net;
    OsifMutexGuard lock(&node->mutex);
    if (POCB o = handle->ocb) {
        // An expiry whose cancel failed belongs to a write that already finished.
        if (o->stale_expiries > 0)
            --o->stale_expiries;
        else if (o->submitted != 0 && o->write_timeout != 0 && o->tx_arming == arming &&
                 nuc_arming_due(o->tx_armed_at, o->write_timeout))
            nuc_tx_abort(handle, TELVO_TX_TIMEOUT);
    }
}

void nuc_tx_timeout_cb(PVOID argument) {
    auto handle = static_cast<PCAN_OPEN_HANDLE>(argument);
    nuc_tx_timeout_expired(handle, nuc_tx_timeout_arming(handle));
}

ULONG nuc_rx_timeout_arming(PCAN_OPEN_HANDLE handle) {
    POCB o = handle->ocb;
    return o ? nuc_arming_read(o->rx_arming) : 0;
}

void nuc_rx_timeout_expired(PCAN_OPEN_HANDLE handle, ULONG arming) {
    PCAN_NODE node = handle->net;
    OsifMutexGuard lock(&node->mutex);
    if (POCB o = handle->ocb) {
        if (o->read_pending && o->read_timeout != 0 && o->rx_arming == arming &&
            nuc_arming_due(o->rx_armed_at, o->read_timeout))
            nuc_rx_abort(handle, TELVO_RX_TIMEOUT);
    }
}

void nuc_rx_timeout_cb(PVOID argument) {
    auto handle = static_cast<PCAN_OPEN_HANDLE>(argument);
    nuc_rx_timeout_expired(handle, nuc_rx_timeout_arming(handle));
}

void nuc_tx_timer_cancel(POCB o) {
    const NTSTATUS status = osif_timer_ops.timer_set(&o->tx_timer, 0);
    // A board that is down fires no timer: nothing is on its way.
    if (status != STATUS_SUCCESS && status != STATUS_DEVICE_REMOVED) ++o->stale_expiries;
}
