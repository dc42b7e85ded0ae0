// The nets' 64-bit timestamps: read from the board's counters.
#include "qelacc.h"

void qelacc_timestamp_get(PCAN_NODE node, PULONG64 timestamp) {
    PCAN_CARD card = node->card;
    if (!card || card->board_down) {
        *timestamp = 0;
        return;
    }
    ULONG high;
    ULONG low;
    if (node->features & CAN_FEATURE_LIN) {
        // The overview counter latches its low word when the high word is read; other nets of the
        // card read it too.
        osif_spinlock_acquire(&card->spinlock);
        high = qelacc_read(card->overview_regs, QELACC_OV_TS_HIGH);
        low = qelacc_read(card->overview_regs, QELACC_OV_TS_LOW);
        osif_spinlock_release(&card->spinlock);
    } else {
        high = qelacc_read(node->core_regs, QELACC_CAN_TS_HIGH);
        low = qelacc_read(node->core_regs, QELACC_CAN_TS_LOW);
    }
    *timestamp = ULONG64{high} << 32 | low;
}
