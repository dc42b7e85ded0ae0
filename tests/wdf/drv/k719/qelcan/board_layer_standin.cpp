// Stand-in for the board layer's functions that are not built yet (busmaster rings, interrupt
// routine and set-up, board start and stop, the card timer): the frame tests link it until the
// board layer provides them. Timers made through it never fire; the board start succeeds.
// Delete this file and its lines in CMakeLists.txt when the board layer's own functions land.
#include "qelacc.h"
static NTSTATUS c(POSIF_TIMER, OSIF_ROUTINE, PVOID, PCAN_NODE) { return 0; }
static NTSTATUS d(POSIF_TIMER) { return 0; }
static NTSTATUS s(POSIF_TIMER, ULONG) { return 0; }
static NTSTATUS r(POSIF_TIMER, PULONG m) { *m = 0; return 0; }
const OSIF_TIMER_OPS card_timer_ops = {c, d, s, r};
void card_timer_init(PCAN_CARD) {}
NTSTATUS qelacc_board_start(PCAN_CARD) { return 0; }
NTSTATUS qelacc_board_stop(PCAN_CARD card, ULONG) { qelacc_write(card->overview_regs, QELACC_OV_MODE, 0x80000000u); return 0; }
NTSTATUS qelacc_busmaster_alloc(PCAN_CARD card) { card->window_physical = 0x10000; card->dma_size = 1; return 0; }
NTSTATUS qelacc_busmaster_free(PCAN_CARD card) { card->dma_size = 0; return 0; }
NTSTATUS qelacc_irq_config(PCAN_CARD card) { qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_IRQ_ENABLE, 1); return 0; }
BOOLEAN qelacc_isr(WDFINTERRUPT, PCAN_CARD) { return FALSE; }
