#include "ctrl_standin.h"

#include <cstring>

#include "nucleus.h"
#include "qelacc_regs.h"

#define STANDIN __attribute__((weak))

namespace qelacc_test {
namespace {

std::mutex &log_lock() {
    static std::mutex m;
    return m;
}
std::vector<StandinCall> &log() {
    static std::vector<StandinCall> calls;
    return calls;
}

void record(const char *name, PCAN_NODE node, ULONG a = 0, ULONG b = 0) {
    std::lock_guard guard(log_lock());
    log().push_back({name, node, a, b});
}

void fifo_reset(TX_FIFO &f) {
    std::memset(f.entries, 0, sizeof f.entries);
    for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) f.status[i] = f.abort[i] = TX_SLOT_PENDING;
    f.count = f.write_index = f.read_index = 0;
}

}  // namespace

std::vector<StandinCall> standin_calls() {
    std::lock_guard guard(log_lock());
    return log();
}

size_t standin_count(const std::string &name) {
    std::lock_guard guard(log_lock());
    size_t n = 0;
    for (const auto &c : log()) n += c.name == name;
    return n;
}

void standin_reset() {
    std::lock_guard guard(log_lock());
    log().clear();
}

}  // namespace qelacc_test

using qelacc_test::record;

// ---- Board table, LIN rings, dumps -----------------------------------------------------------
STANDIN void board_print_strappings(USHORT strappings) { record("strappings", nullptr, strappings); }
STANDIN void lin_ring_dpc(PVOID) { record("lin_ring", nullptr); }
STANDIN void qelacc_busmaster_dump(PCAN_CARD, ULONG flags) { record("busmaster_dump", nullptr, flags); }

// ---- Controller node: transmit FIFOs, bus-off, error state -----------------------------------
STANDIN void qelacc_txfifo_init(PCAN_NODE node) {
    record("txfifo_init", node);
    if (!node->ctrl) return;
    qelacc_test::fifo_reset(node->ctrl->fifo);
    qelacc_test::fifo_reset(node->ctrl->fifo_ts);
}

// Fills the descriptor from the nucleus queue without writing the core's registers.
STANDIN void qelacc_tx_start(PCAN_NODE node, LONG level, BOOLEAN timestamped) {
    record("tx_start", node, static_cast<ULONG>(level), timestamped);
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    TX_FIFO &f = timestamped ? ctrl->fifo_ts : ctrl->fifo;
    LONG budget = static_cast<LONG>(TX_FIFO_SLOTS) - (level < 0 ? 0 : level);
    if (budget > 0) --budget;
    while (f.count < static_cast<LONG>(TX_FIFO_SLOTS) && budget > 0) {
        --budget;
        PNUC_MSG msg = nullptr;
        (timestamped ? nuc_txq_ts_pop : nuc_txq_pop)(node, &msg);
        if (!msg) break;
        if (msg->id >= CAN_EVENT_ID_FIRST && msg->id <= CAN_EVENT_ID_LAST) {
            nuc_done_post(node, STATUS_INVALID_PARAMETER, nuc_tx_entry_of(msg));
            ++budget;
            continue;
        }
        if (!timestamped) msg->timestamp = 0;
        f.entries[f.write_index] = msg;
        f.write_index = (f.write_index + 1) % TX_FIFO_SLOTS;
        ++f.count;
    }
}

STANDIN void qelacc_tx_abort_all(PCAN_NODE node, NTSTATUS status, BOOLEAN timestamped) {
    record("tx_abort_all", node, static_cast<ULONG>(status), timestamped);
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    TX_FIFO &f = timestamped ? ctrl->fifo_ts : ctrl->fifo;
    for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
        if (f.entries[i] && f.status[i] == TX_SLOT_PENDING && f.abort[i] == TX_SLOT_PENDING)
            f.abort[i] = static_cast<ULONG>(status);
    }
}

STANDIN void qelacc_busoff(PCAN_NODE node) {
    record("busoff", node);
    node->state |= CTRL_BUS_OFF;
}

STANDIN void qelacc_error_state_update(PCAN_NODE node) { record("error_state_update", node); }

STANDIN void qelacc_rearm_cb(PVOID timer) { osif_timer_ops.timer_set(static_cast<POSIF_TIMER>(timer), 100); }

STANDIN void qelacc_irq_reenable_cb(PVOID arg) {
    auto node = static_cast<PCAN_NODE>(arg);
    ExAcquireFastMutex(&node->mutex);
    qelacc_modify(node->core_regs, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_BUS_ERRORS);
    ExReleaseFastMutex(&node->mutex);
}

// ---- What the nucleus calls ---------------------------------------------------------------
STANDIN NTSTATUS qelacc_ctrl_attach(PCAN_NODE node, ULONG rx_buffer_count) {
    record("ctrl_attach", node, rx_buffer_count);
    if (node->ctrl) {
        qelacc_txfifo_init(node);
        return STATUS_SUCCESS;
    }
    // A net without a core of its own gets no controller node.
    if (node->card && node->index >= node->card->can_core_count + node->card->lin_core_count)
        return STATUS_UNSUCCESSFUL;
    auto ctrl = static_cast<PCTRL_NODE>(ExAllocatePoolWithTag(qelcan_pool_type, sizeof(CTRL_NODE), QELCAN_POOL_TAG));
    if (!ctrl) return STATUS_NO_MEMORY;
    std::memset(ctrl, 0, sizeof *ctrl);
    ctrl->core_regs = node->core_regs;
    if (node->card) ctrl->ring = &node->card->rings[node->index + 1];
    ctrl->backend_batch = rx_buffer_count / 2;
    ctrl->fifo.pop_next = nuc_txq_pop;
    ctrl->fifo_ts.pop_next = nuc_txq_ts_pop;
    qelacc_test::fifo_reset(ctrl->fifo);
    qelacc_test::fifo_reset(ctrl->fifo_ts);
    node->ctrl = ctrl;
    node->ctrl_type = CTRL_TYPE_CAN_CORE;
    return STATUS_SUCCESS;
}

STANDIN NTSTATUS qelacc_ctrl_detach(PCAN_NODE node) {
    record("ctrl_detach", node);
    if (node->ctrl) ExFreePoolWithTag(node->ctrl, QELCAN_POOL_TAG);
    node->ctrl = nullptr;
    return STATUS_SUCCESS;
}

STANDIN void qelacc_ctrl_open(PCAN_NODE node, ULONG open_flags) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    ctrl->open_flags = open_flags;
    if (!ctrl->rx_buf) nuc_event_buf_swap(node, &ctrl->rx_buf);
}

STANDIN NTSTATUS qelacc_filter_hook(PCAN_NODE node, UCHAR mark, ULONG first_id, PULONG count) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return STATUS_SUCCESS;
    if (first_id < CTRL_PREFILTER_IDS) {
        for (ULONG id = first_id; id < CTRL_PREFILTER_IDS && id - first_id < *count; ++id) ctrl->prefilter[id] = mark;
    } else if (first_id <= 0x3FFFFFFF) {
        ctrl->prefilter_ext |= mark;
    } else if (first_id == CAN_EVENT_BUSLOAD) {
        nuc_busload_enable(node, mark != 0);
    }
    return STATUS_SUCCESS;
}

STANDIN void qelacc_lin_no_response(PCAN_NODE node) { record("lin_no_response", node); }

STANDIN NTSTATUS qelacc_tx_kick(PCAN_NODE node) {
    qelacc_tx_start(node, -1, TRUE);
    qelacc_tx_start(node, -1, FALSE);
    return STATUS_SUCCESS;
}

// Completes the entry at once.
STANDIN NTSTATUS qelacc_tx_abort(PCAN_NODE node, PNUC_TX_ENTRY entry, NTSTATUS status) {
    record("tx_abort", node, static_cast<ULONG>(status));
    PCTRL_NODE ctrl = node->ctrl;
    if (ctrl) {
        for (TX_FIFO *f : {&ctrl->fifo, &ctrl->fifo_ts}) {
            for (ULONG i = 0; i < TX_FIFO_SLOTS; ++i) {
                if (f->entries[i] != &entry->msg) continue;
                f->entries[i] = nullptr;
                f->status[i] = static_cast<ULONG>(status);
            }
        }
    }
    nuc_done_post(node, status, entry);
    return STATUS_SUCCESS;
}

STANDIN NTSTATUS qelacc_ctrl_ioctl(PCAN_NODE node, PCAN_OPEN_HANDLE, PNUC_COMPLETION, ULONG command, PVOID in,
                                   ULONG, PVOID out, PULONG out_len) {
    record("ioctl", node, command, in ? *static_cast<PULONG>(in) : 0);
    PCTRL_NODE ctrl = node->ctrl;
    switch (command) {
    case 1:
        qelacc_timestamp_get(node, static_cast<PULONG64>(out));
        *out_len = 8;
        return STATUS_SUCCESS;
    case 2:
        *static_cast<PULONG64>(out) = node->card ? node->card->ts_freq : 0;
        *out_len = 8;
        return STATUS_SUCCESS;
    case 4: {
        const NTSTATUS status = qelacc_set_baud(node, *static_cast<PULONG>(in));
        if (out && out_len && *out_len >= 4) {
            *static_cast<PULONG>(out) = 1;
            *out_len = 4;
        }
        return status;
    }
    case 6:
        if (*static_cast<PULONG>(in)) {
            qelacc_modify(node->core_regs, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_BUS_ERRORS);
            std::memset(ctrl->buserr_history, 0, sizeof ctrl->buserr_history);
            ctrl->buserr_repeats = 0;
            ctrl->autobaud_node = node;
            return STATUS_DEVICE_BUSY;
        }
        ctrl->autobaud_node = nullptr;
        return STATUS_SUCCESS;
    case 30: {
        const NTSTATUS status = qelacc_set_baud_fd(node, static_cast<const NUC_FD_REGSET *>(in));
        if (out && out_len && *out_len >= 4) {
            *static_cast<PULONG>(out) = 1;
            *out_len = 4;
        }
        return status;
    }
    default:
        if (out_len) *out_len = 0;
        return STATUS_NOT_IMPLEMENTED;
    }
}

STANDIN void qelacc_ei_release(PCAN_NODE node, PCAN_OPEN_HANDLE) { record("ei_release", node); }
