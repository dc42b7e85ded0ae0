// The card's interrupt: the service routine of the board family, and the enable and disable
// callbacks around the working state.
#include "board.h"
#include "qelacc.h"
#include "qelcan_pnp.h"

BOOLEAN QelcanEvtInterruptIsr(WDFINTERRUPT interrupt, ULONG) {
    PCAN_CARD card = qelcan_get_card(WdfInterruptGetDevice(interrupt));
    if (!card->board || !card->board->ops) return FALSE;
    return card->board->ops[0].isr(interrupt, card);
}

NTSTATUS QelcanEvtInterruptEnable(WDFINTERRUPT interrupt, WDFDEVICE device) {
    PCAN_CARD card = qelcan_get_card(device);
    WDF_INTERRUPT_INFO_INIT(&card->interrupt_info);
    WdfInterruptGetInfo(interrupt, &card->interrupt_info);
    qelacc_irq_config(card);
    return STATUS_SUCCESS;
}

NTSTATUS QelcanEvtInterruptDisable(WDFINTERRUPT, WDFDEVICE device) {
    PCAN_CARD card = qelcan_get_card(device);
    if (card->bridge_regs) qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_IRQ_ENABLE, 0);
    return STATUS_SUCCESS;
}
