// The transmit kick of the nucleus: entries were queued while nothing was in flight.
#include "qelacc.h"
#include "qelacc_units.h"

NTSTATUS qelacc_tx_kick(PCAN_NODE node) {
    if (node->features & CAN_FEATURE_LIN) {
        lin_tx_start(node);
        return STATUS_SUCCESS;
    }
    // Due frames first: the timestamped FIFO holds frames whose time has come.
    qelacc_tx_start(node, -1, TRUE);
    qelacc_tx_start(node, -1, FALSE);
    return STATUS_SUCCESS;
}
