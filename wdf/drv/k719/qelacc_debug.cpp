// The debug-command interface: the service commands of the status request that are not part of
// the CAN API. Every command runs to its end in the requesting thread with the net mutex held.
#include "nucleus.h"
#include "qelacc.h"
#include "qelacc_debug.h"

namespace {

constexpr ULONG kOvLedXor = 0x44u;
constexpr ULONG kDebugWords = 0x14080u;  // three words, written without byte swap
constexpr ULONG kDumpOverview = 1u << 24;
constexpr ULONG kDumpCores = 1u << 26;
constexpr NTSTATUS kForced = STATUS_UNSUCCESSFUL;

void register_dumps(PCAN_CARD card, ULONG flags) {
    const USHORT features = static_cast<USHORT>(qelacc_field_get<QELACC_OV_VERSION_FEATURES>(qelacc_read(card->overview_regs, QELACC_OV_VERSION)));
    if (flags & kDumpOverview) qelacc_dump_overview_regs(card, features, flags);
    if (flags & kDumpCores) qelacc_dump_core_regs(card, features, flags);
}

void counters(PCAN_NODE node, CanDebugCommand *cmd) {
    PCTRL_NODE ctrl = node->ctrl;
    auto &w = cmd->u.words;
    w[0] = node->card->interrupt_count;
    w[1] = ctrl ? ctrl->handler_runs : 0;
    w[2] = ctrl ? ctrl->idle_runs : 0;
    w[3] = ctrl ? ctrl->flagged_total : 0;
    w[4] = w[5] = w[6] = 0;
}

void write_words(PCAN_NODE node, const CanDebugCommand *cmd) {
    PUCHAR bar0 = node->card->bar0;
    qelacc_write_le(bar0, kDebugWords, node->index + 1);
    qelacc_write_le(bar0, kDebugWords + 4, cmd->u.words[0]);
    qelacc_write_le(bar0, kDebugWords + 8, cmd->u.words[1]);
}

struct Forced {
    PNUC_MSG msg;
    ULONG slot;
    LONG count;  // the FIFO's count before this entry left it
    ULONG status;
    ULONG abort;
};

// Empties a FIFO descriptor first and completes its entries afterwards: a completion runs the
// nucleus backend, which may fill the FIFO again.
void force_complete(PCAN_NODE node, TX_FIFO &fifo, PCSTR name) {
    Forced taken[TX_FIFO_SLOTS];
    ULONG n = 0;
    LONG count = fifo.count;
    for (ULONG slot = 0; slot < TX_FIFO_SLOTS; ++slot) {
        if (!fifo.entries[slot]) continue;
        taken[n++] = {fifo.entries[slot], slot, count--, fifo.status[slot], fifo.abort[slot]};
        fifo.entries[slot] = nullptr;
    }
    fifo.count = 0;
    fifo.read_index = fifo.write_index;
    for (ULONG slot = 0; slot < TX_FIFO_SLOTS; ++slot) fifo.status[slot] = fifo.abort[slot] = TX_SLOT_PENDING;

    for (ULONG i = 0; i < n; ++i) {
        const Forced &f = taken[i];
        DbgPrint("%s: FIFO %s Entry %u Id 0x%x Aborting (cnt=%d) tx_status=%d tx_abort=%d\n", "cif_debug", name, f.slot,
                 f.msg->id, f.count, static_cast<LONG>(f.status), static_cast<LONG>(f.abort));
        qelacc_timestamp_get(node, &f.msg->timestamp);
        nuc_done_post(node, kForced, nuc_tx_entry_of(f.msg));
    }
}

void run_backend(PCAN_NODE node) {
    PNUC_NODE nucleus = node->nucleus;
    if (nucleus && nucleus->backend) nucleus->backend(nucleus->backend_arg);
}

}  // namespace

NTSTATUS cif_debug(PCAN_NODE node, PCAN_OPEN_HANDLE file, CanDebugCommand *cmd) {
    if (!node || !node->card || !cmd) return STATUS_INVALID_PARAMETER;
    PCAN_CARD card = node->card;
    switch (cmd->command) {
    case CAN_DBG_DIRECT_MEMORY0:
    case CAN_DBG_DIRECT_MEMORY1:
    case CAN_DBG_FLASH_OPEN:
    case CAN_DBG_FLASH_BASE:
    case CAN_DBG_FLASH_CLOSE:
    case CAN_DBG_FLASH_PAGE: return qelacc_debug_guarded(node, file, cmd);
    // Withdrawn commands, refused before the access word is looked at.
    case 2:
    case 3:
    case 130:
    case 140: return STATUS_INVALID_PARAMETER;
    case CAN_DBG_REG_DUMP: register_dumps(card, cmd->u.param); return STATUS_SUCCESS;
    case CAN_DBG_COUNTERS: counters(node, cmd); return STATUS_SUCCESS;
    case CAN_DBG_LED_XOR: qelacc_write(card->overview_regs, kOvLedXor, cmd->u.param); return STATUS_SUCCESS;
    case CAN_DBG_RING_DUMP: qelacc_busmaster_dump(card, cmd->u.param); return STATUS_SUCCESS;
    case CAN_DBG_WRITE_WORDS: write_words(node, cmd); return STATUS_SUCCESS;
    case CAN_DBG_TX_FIFO_FLUSH:
        if (node->ctrl) {
            force_complete(node, node->ctrl->fifo, "TX");
            force_complete(node, node->ctrl->fifo_ts, "TX-TS");
        }
        return STATUS_SUCCESS;
    case CAN_DBG_RUN_BACKEND: run_backend(node); return STATUS_SUCCESS;
    case CAN_DBG_TOGGLE_STATISTICS:
        qelacc_write(card->overview_regs, QELACC_OV_MODE,
                     qelacc_read(card->overview_regs, QELACC_OV_MODE) ^ QELACC_OV_MODE_STATISTIC);
        return STATUS_SUCCESS;
    default:
        DbgPrint("%s: unknown debug-command (%d)!\n", qelcan_board_identifier(card), static_cast<LONG>(cmd->command));
        return STATUS_INVALID_PARAMETER;
    }
}
