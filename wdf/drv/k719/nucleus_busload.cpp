// The bus-load event: while some handle of the net has identifier 0x40000003 enabled, a timer
// posts the net's running bit count once per period; a receiver compares two of them.
#include "nucleus.h"
#include "nucleus_events.h"
#include "qelacc_ctrl.h"

void nuc_busload_timer_cb(PVOID argument) {
    auto node = static_cast<PCAN_NODE>(argument);
    OsifMutexGuard lock(&node->mutex);
    // An expiry that waited for the mutex while the event was switched off (its identifier
    // disabled, or a period of 0 set) posts nothing: no event comes after the switch.
    PNUC_NODE n = node->nucleus;
    if (n && n->busload_enabled && n->busload_period != 0) {
        // Without a free receive buffer this period has no event.
        if (PNUC_RX_ENTRY buffer = nuc_event_buf_get(node)) {
            ULONG64 now = 0;
            qelacc_timestamp_get(node, &now);
            CanEvBusload payload{node->stats.counters.bit_count};
            nuc_event_fill(&buffer->msg, CAN_EVENT_BUSLOAD, &payload, CAN_EVENT_BUSLOAD_LEN, now);
            nuc_event_buf_post(node, buffer);
        }
        osif_timer_ops.timer_set(&n->busload_timer, n->busload_period);
    }
}

void nuc_busload_enable(PCAN_NODE node, BOOLEAN enable) {
    PNUC_NODE n = node->nucleus;
    if (!n) return;
    n->busload_enabled = enable ? 1 : 0;
    // A period of 0 cancels the timer: no events until a period is set.
    osif_timer_ops.timer_set(&n->busload_timer, enable ? n->busload_period : 0);
}
