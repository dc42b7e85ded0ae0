// The controller node of a net: created when the nucleus attaches the net (or set up again when
// it is still there), freed when the net is detached, and told of every nucleus handle opened
// and closed.
#include <cstring>

#include "nucleus.h"
#include "qelacc.h"
#include "qelacc_debug.h"
#include "qelacc_units.h"

namespace {

constexpr ULONG kFifoDepth = TX_FIFO_SLOTS;
constexpr USHORT kFeatureFullClock = QELACC_FEAT_NEW_PRESCALER;  // feature bit 12: the core runs at the full clock

ULONG core_clock(PCAN_CARD card) {
    const ULONG clock = qelacc_read(card->overview_regs, QELACC_OV_CAN_CLOCK);
    const USHORT features = static_cast<USHORT>(qelacc_field_get<QELACC_OV_VERSION_FEATURES>(qelacc_read(card->overview_regs, QELACC_OV_VERSION)));
    return (features & kFeatureFullClock) ? clock : clock / 2;
}

void attach_lin(PCAN_NODE node, PCTRL_NODE ctrl) {
    PCAN_CARD card = node->card;
    node->ctrl = ctrl;
    node->features = CAN_FEATURE_LIN;
    ctrl->core_regs = node->core_regs;
    const LONG first_ring = static_cast<LONG>(qelacc_field_get<QELACC_OV_LIN_FIRST_RING>(qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG)));
    const LONG ring = first_ring - card->first_lin_net + static_cast<LONG>(node->index);
    if (ring >= 0 && ring < static_cast<LONG>(QELCAN_CARD_RINGS)) ctrl->ring = &card->rings[ring];
    node->ctrl_type = CTRL_TYPE_LIN_CORE;
    node->ctrl_clock = core_clock(card);
}

NTSTATUS attach_can(PCAN_NODE node, PCTRL_NODE ctrl, ULONG rx_buffer_count) {
    PCAN_CARD card = node->card;
    if (qelacc_field_get<QELACC_CAN_FIFO_DEPTH>(qelacc_read(node->core_regs, QELACC_CAN_TX_CONFIG)) != kFifoDepth)
        return STATUS_UNSUCCESSFUL;

    NTSTATUS status = osif_timer_ops.timer_create(&ctrl->reenable_timer, qelacc_irq_reenable_cb, node, node);
    if (!NT_SUCCESS(status)) return status;
    // The caller's hold is let go here: the procedure's thread can only be created at passive
    // level, below the net mutex. Nobody reaches the controller node meanwhile: the net is
    // linked to it only below.
    ExReleaseFastMutex(&node->mutex);
    status = osif_dpc_create(&ctrl->reenable_dpc, qelacc_rearm_cb, &ctrl->reenable_timer, card->device);
    ExAcquireFastMutex(&node->mutex);
    if (!NT_SUCCESS(status)) {
        osif_timer_ops.timer_destroy(&ctrl->reenable_timer);
        return status;
    }

    // The net's error-injection block (set by the board attach) is the card's one block.
    ctrl->core_regs = node->core_regs;
    ctrl->ring = &card->rings[node->index + 1];
    if (rx_buffer_count) ctrl->backend_batch = rx_buffer_count / 2;
    ctrl->fifo.write_regs = qelacc_txfifo_write;
    ctrl->fifo.pop_next = nuc_txq_pop;
    ctrl->fifo_ts.write_regs = qelacc_txfifo_ts_write;
    ctrl->fifo_ts.pop_next = nuc_txq_ts_pop;
    node->ctrl_type = CTRL_TYPE_CAN_CORE;
    node->ctrl = ctrl;
    return STATUS_SUCCESS;
}

// Every attach of a CAN net, also of one that kept its controller node.
void reinit_can(PCAN_NODE node) {
    PCAN_CARD card = node->card;
    PCTRL_NODE ctrl = node->ctrl;
    qelacc_txfifo_init(node);
    ctrl->last_stat_time = 0;
    ctrl->bit_time = 0;  // the attach reset the core: it has no bit timing until one is set
    node->ctrl_clock = core_clock(card);

    const ULONG latch = (node->mode & QELCAN_MODE_TIMESTAMP_SOF) ? QELACC_CAN_MODE_LATCH_SOF : 0;
    qelacc_modify(ctrl->core_regs, QELACC_CAN_MODE, QELACC_CAN_MODE_LATCH_SOF, latch);
    qelacc_modify(ctrl->core_regs, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_BIT5);
    qelacc_error_state_update(node);

    // The board's GPIO unit is served by its first net alone.
    if ((card->flags & CAN_FEATURE_GPIO) && node->index == 0) {
        node->features |= CAN_FEATURE_GPIO;
        card->flags &= ~CAN_FEATURE_GPIO;
    }
}

}  // namespace

NTSTATUS qelacc_ctrl_attach(PCAN_NODE node, ULONG rx_buffer_count) {
    PCAN_CARD card = node->card;
    if (!card) return STATUS_UNSUCCESSFUL;
    if (!node->ctrl) {
        if (node->index >= card->can_core_count + card->lin_core_count) return STATUS_UNSUCCESSFUL;
        auto ctrl = static_cast<PCTRL_NODE>(ExAllocatePoolWithTag(qelcan_pool_type, sizeof(CTRL_NODE), QELCAN_POOL_TAG));
        if (!ctrl) return STATUS_NO_MEMORY;
        std::memset(ctrl, 0, sizeof *ctrl);
        if (node->features & CAN_FEATURE_LIN) {
            attach_lin(node, ctrl);
            return STATUS_SUCCESS;
        }
        const NTSTATUS status = attach_can(node, ctrl, rx_buffer_count);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(ctrl, QELCAN_POOL_TAG);
            return status;
        }
    } else {
        // Kept through a release: the board attach may have mapped its registers elsewhere.
        node->ctrl->core_regs = node->core_regs;
        if (node->features & CAN_FEATURE_LIN) return STATUS_SUCCESS;
    }
    reinit_can(node);
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_ctrl_detach(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return STATUS_SUCCESS;
    if (node->features & CAN_FEATURE_LIN) {
        qelacc_write8(ctrl->core_regs, QELACC_LIN_ENABLE, 0);
        qelacc_core_irq_mask(node, 0);
    } else {
        if (!(node->card && ReadUCharAcquire(&node->card->board_down)))
            qelacc_set_bittiming(node, 0, QELACC_BT_NONE, QELACC_BT_NONE);
        // The ring thread triggers the procedure under the mutex: it sees none from now on. The
        // caller's hold is let go here: the timer's routine takes the mutex, and destroying the
        // timer waits for a running routine.
        WDFDPC dpc = ctrl->reenable_dpc;
        ctrl->reenable_dpc = nullptr;
        ExReleaseFastMutex(&node->mutex);
        if (dpc) osif_dpc_destroy(dpc);
        osif_timer_ops.timer_set(&ctrl->reenable_timer, 0);
        osif_timer_ops.timer_destroy(&ctrl->reenable_timer);
        ExAcquireFastMutex(&node->mutex);
    }
    node->ctrl = nullptr;
    ExFreePoolWithTag(ctrl, QELCAN_POOL_TAG);
    return STATUS_SUCCESS;
}

void qelacc_ctrl_open(PCAN_NODE node, ULONG open_flags) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    ctrl->open_flags = open_flags;
    if (!ctrl->rx_buf) nuc_event_buf_swap(node, &ctrl->rx_buf);
}

void qelacc_ctrl_close(PCAN_NODE node, PCAN_OPEN_HANDLE handle) {
    qelacc_ei_release(node, handle);
    qelacc_flash_release_file(handle);
}
