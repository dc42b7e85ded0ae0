// The bus state of a CAN net from its core's error counters, the reaction to bus-off, and the
// deferred re-enable of the core's bus-error reports after a storm of identical bus errors.
#include "qelacc.h"
#include "telvo_result.h"

namespace {

constexpr ULONG kPassiveCount = 128;
constexpr ULONG kWarningCount = 96;
constexpr ULONG kStateBits = BM_STATUS_BUS_OFF | BM_STATUS_WARNING;  // bits 19 and 17
constexpr ULONG kReenableMs = 100;

void set_bus_state(PCAN_NODE node, ULONG state) { node->state = (node->state & ~CTRL_BUS_STATE_MASK) | state; }

}  // namespace

void qelacc_busoff(PCAN_NODE node) {
    set_bus_state(node, CTRL_BUS_OFF);
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    if (ctrl->fifo.count) qelacc_tx_abort_all(node, static_cast<NTSTATUS>(TELVO_CONTR_OFF_BUS), FALSE);
    if (ctrl->fifo_ts.count) qelacc_tx_abort_all(node, static_cast<NTSTATUS>(TELVO_CONTR_OFF_BUS), TRUE);
    // The core rejoins the bus by itself, without waiting for an application; a core whose bit
    // rate was taken away (a report that came after it) stays in reset mode.
    if (ctrl->bit_time && (qelacc_read(ctrl->core_regs, QELACC_CAN_MODE) & QELACC_CAN_MODE_RESET))
        qelacc_resetmode_leave(node);
}

void qelacc_error_state_update(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    const bool statistic = node->card && node->card->stat_messages_on;
    const ULONG status = statistic ? ctrl->stat_status : qelacc_read(ctrl->core_regs, QELACC_CAN_STATUS);
    const ULONG rec = status & BM_STATUS_REC;
    const ULONG tec = qelacc_field_get<BM_STATUS_TEC>(status);
    const ULONG e = status & kStateBits;
    const auto warning_range = [](ULONG n) { return n >= kWarningCount && n < kPassiveCount; };

    if (e == kStateBits) {
        qelacc_busoff(node);
    } else if ((rec >= kPassiveCount || tec >= kPassiveCount) && e == BM_STATUS_WARNING) {
        set_bus_state(node, CTRL_BUS_PASSIVE);
    } else if ((warning_range(rec) || warning_range(tec)) && e == BM_STATUS_WARNING) {
        set_bus_state(node, CTRL_BUS_WARNING);
    } else if (rec < kWarningCount && tec < kWarningCount && e == 0) {
        set_bus_state(node, 0);
    }
    // Any other combination leaves the bus state as it was.
}

void qelacc_rearm_cb(PVOID timer) { osif_timer_ops.timer_set(static_cast<POSIF_TIMER>(timer), kReenableMs); }

void qelacc_irq_reenable_cb(PVOID argument) {
    auto node = static_cast<PCAN_NODE>(argument);
    OsifMutexGuard lock(&node->mutex);
    PCTRL_NODE ctrl = node->ctrl;
    if (ctrl && !(node->card && ReadUCharAcquire(&node->card->board_down)))
        qelacc_modify(ctrl->core_regs, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_BUS_ERRORS);
}
