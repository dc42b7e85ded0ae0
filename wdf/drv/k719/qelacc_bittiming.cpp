// Reset mode of a CAN core and its bit-timing registers; the two bit-rate operations of the
// controller commands; the per-core bit of the overview's LIN configuration register.
#include "baud.h"
#include "qelacc.h"
#include "telvo_result.h"

namespace {

constexpr ULONG kModeReads = 10;  // further reads of Mode while the core changes its reset mode
constexpr ULONG kListenOnly = 2;
constexpr ULONG kSelfTest = 4;
constexpr ULONG kBaudListenOnly = 0x40000000u;  // baud-code bits
constexpr ULONG kBaudSelfTest = 0x10000000u;
constexpr ULONG kClassicTiming = 0x0FFFFFFFu;  // bits of a classic code that are timing
constexpr ULONG kFdTiming = ~(0x80000000u | kBaudListenOnly | kBaudSelfTest);

// Enters reset mode; returns the Mode value written.
ULONG resetmode_enter(PCAN_NODE node) {
    PUCHAR core = node->core_regs;
    const ULONG written = qelacc_modify(core, QELACC_CAN_MODE, 0, QELACC_CAN_MODE_RESET);
    ULONG mode = qelacc_read(core, QELACC_CAN_MODE);
    if (!(mode & QELACC_CAN_MODE_RESET)) {
        for (ULONG i = 0; i < kModeReads && !(mode & QELACC_CAN_MODE_RESET); ++i) mode = qelacc_read(core, QELACC_CAN_MODE);
        DbgPrint("%s: qelACC did NOT enter reset mode!!! card# %d, node# %d\n", "qelacc_resetmode_enter",
                 node->card ? static_cast<int>(node->card->card_number) : -1, static_cast<int>(node->index));
    }
    return written;
}

// Prescaler and arbitration words of a classic bit-timing code (bits 28-31 already clear).
struct ClassicWords {
    ULONG prescaler;
    ULONG arbitration;
    bool with_arbitration;  // false: the Prescaler register takes the whole code
};

// STATUS_INVALID_PARAMETER: a prescaler field of 0x100 or more that a CAN FD core cannot take
// (it must be odd: the core's arbitration timing counts in half prescaler steps).
NTSTATUS classic_words(PCAN_NODE node, ULONG c, ClassicWords &w) {
    if (!(c & 0x800)) c = (c & ~0x1FFu) + 2 * (c & 0x1FF) + 1;
    if ((c & 0x7FF) >= 0x100 && (node->features & CAN_FEATURE_FD)) {
        if (!(c & 1)) return STATUS_INVALID_PARAMETER;
        w.prescaler = (c >> 1) & 0x3FF;
        w.arbitration = (((c >> 19) & 0x3E) + 1) | ((((c >> 12) + 1) << 17) & 0xFF0000) |
                        (((c & 0x6000000) + 0x1000000) & 0x7F000000);
        w.with_arbitration = true;
    } else {
        w = {c, 0, false};
    }
    return STATUS_SUCCESS;
}

void abort_both_fifos(PCAN_NODE node) {
    PCTRL_NODE ctrl = node->ctrl;
    if (!ctrl) return;
    if (ctrl->fifo.count) qelacc_tx_abort_all(node, static_cast<NTSTATUS>(TELVO_ERROR_NO_BAUDRATE), FALSE);
    if (ctrl->fifo_ts.count) qelacc_tx_abort_all(node, static_cast<NTSTATUS>(TELVO_ERROR_NO_BAUDRATE), TRUE);
}

void store_modes(PCAN_NODE node, ULONG listen_only, ULONG self_test) {
    if (!node->ctrl) return;
    node->ctrl->listen_only = listen_only;
    node->ctrl->self_test = self_test;
}

}  // namespace

ULONG qelacc_resetmode_leave(PCAN_NODE node) {
    PUCHAR core = node->core_regs;
    const ULONG written = qelacc_modify(core, QELACC_CAN_MODE, QELACC_CAN_MODE_RESET, 0);
    ULONG mode = qelacc_read(core, QELACC_CAN_MODE);
    if (mode & QELACC_CAN_MODE_RESET) {
        ULONG left = kModeReads;
        while (left > 0 && (mode & QELACC_CAN_MODE_RESET)) {
            mode = qelacc_read(core, QELACC_CAN_MODE);
            --left;
        }
        DbgPrint("%s: qelACC did NOT leave reset mode!!! Loops=%u\n", "qelacc_resetmode_leave",
                 (mode & QELACC_CAN_MODE_RESET) ? 0u : left);
    }
    return written;
}

NTSTATUS qelacc_set_bittiming(PCAN_NODE node, ULONG mode, ULONG nominal, ULONG data) {
    PUCHAR core = node->core_regs;
    PCTRL_NODE ctrl = node->ctrl;

    // Only register words with bit 31 are taken; nothing is written otherwise. The listen-only
    // (30) and self-test (28) flags of the word are not timing: the arbitration register must
    // not get them. A word the core cannot take is refused before the core leaves the bus, so
    // that the net keeps running at its rate.
    ULONG c = nominal;
    ClassicWords classic{};
    if (nominal != QELACC_BT_NONE) {
        if (!(c & 0x80000000u)) return STATUS_INVALID_PARAMETER;
        c &= (mode & QELACC_BT_CLASSIC) ? kClassicTiming : kFdTiming;
        if (mode & QELACC_BT_CLASSIC) {
            const NTSTATUS status = classic_words(node, c, classic);
            if (status != STATUS_SUCCESS) return status;
        }
    }

    // The timing registers are written in reset mode, which also opens the acceptance registers
    // and, during auto-baud, clears the status.
    ULONG m = resetmode_enter(node);
    if (ctrl && ctrl->autobaud_node) qelacc_write(core, QELACC_CAN_STATUS, 0);
    qelacc_write(core, QELACC_CAN_ACC_CODE, 0xFFFFFFFFu);
    qelacc_write(core, QELACC_CAN_ACC_MASK, 0xFFFFFFFFu);

    // Without a bit rate the core stays in reset mode, off the bus.
    if (nominal == QELACC_BT_NONE) {
        if (ctrl) ctrl->bit_time = 0;
        return STATUS_SUCCESS;
    }

    // Interrupt enables, prescaler, arbitration and data-phase timing.
    m &= ~QELACC_CAN_MODE_IRQ_FIELD;
    if (mode & QELACC_BT_IRQS) m |= QELACC_CAN_MODE_IRQS;
    if (mode & QELACC_BT_CLASSIC) {
        qelacc_write(core, QELACC_CAN_PRESCALER, classic.prescaler);
        if (classic.with_arbitration) qelacc_write(core, QELACC_CAN_BT_ARB, classic.arbitration);
    } else {
        qelacc_write(core, QELACC_CAN_PRESCALER, (c >> 8) & 0xFF);
        qelacc_write(core, QELACC_CAN_BT_ARB, c & 0xFFFF00FFu);
    }
    qelacc_write(core, QELACC_CAN_BT_DATA, data);

    // Clocks per bit for the bus load, whose measurement starts again at the new rate. A
    // Prescaler that holds segment fields took a classic word whole, and that word times the bit,
    // doubling of the prescaler included; the arbitration register was not written for it.
    const ULONG p = qelacc_read(core, QELACC_CAN_PRESCALER);
    const ULONG b = qelacc_read(core, QELACC_CAN_BT_ARB);
    if (ctrl) {
        ctrl->bit_time = (p & ~QELACC_CAN_PRESCALER_DIVIDER) ? baud_word_clocks_per_bit(BAUD_CTRL_CAN_CORE, p)
                                       : (qelacc_field_get<QELACC_CAN_PRESCALER_DIVIDER>(p) + 1) *
                                             (qelacc_field_get<QELACC_CAN_BT_SEGMENT1>(b) +
                                              qelacc_field_get<QELACC_CAN_BT_SEGMENT2>(b) + 3);
        ctrl->last_stat_time = 0;
        ctrl->bits_per_interval = 0;
    }

    // Listen-only and self test as asked, then the core leaves reset mode and runs.
    m = (m & ~(QELACC_CAN_MODE_LISTEN_ONLY | QELACC_CAN_MODE_SELF_TEST)) |
        (mode & (QELACC_BT_LISTEN_ONLY | QELACC_BT_SELF_TEST));
    qelacc_write(core, QELACC_CAN_MODE, m);
    qelacc_resetmode_leave(node);
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_set_baud(PCAN_NODE node, ULONG code) {
    PUCHAR core = node->core_regs;
    if (node->features & CAN_FEATURE_LIN) {
        qelacc_write8(core, QELACC_LIN_RATE_LOW, static_cast<UCHAR>(code & 0xFF));
        qelacc_write8(core, QELACC_LIN_RATE_HIGH, static_cast<UCHAR>((code >> 8) & 0xFF));
        qelacc_write8(core, QELACC_LIN_ENABLE, 0x3F);
        return STATUS_SUCCESS;
    }

    ULONG listen_only;
    if (code != QELACC_BT_NONE && (code & kBaudListenOnly)) {
        listen_only = kListenOnly;
        code &= ~kBaudListenOnly;
    } else {
        listen_only = (node->mode & CAN_MODE_LISTEN_ONLY) ? kListenOnly : 0;
    }
    ULONG self_test = 0;
    if (code != QELACC_BT_NONE && (code & kBaudSelfTest)) {
        self_test = kSelfTest;
        code &= ~kBaudSelfTest;
    }
    store_modes(node, listen_only, self_test);

    const NTSTATUS status =
        qelacc_set_bittiming(node, self_test | listen_only | QELACC_BT_IRQS | QELACC_BT_CLASSIC, code, code);
    if (status != STATUS_SUCCESS) return status;
    if (code == QELACC_BT_NONE) abort_both_fifos(node);
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_set_baud_fd(PCAN_NODE node, const NUC_FD_REGSET *regs) {
    const ULONG listen_only =
        ((regs->flags & QELACC_FD_LISTEN_ONLY) || (node->mode & CAN_MODE_LISTEN_ONLY)) ? kListenOnly : 0;
    const ULONG self_test = (regs->flags & QELACC_FD_SELF_TEST) ? kSelfTest : 0;
    store_modes(node, listen_only, self_test);

    const NTSTATUS status =
        qelacc_set_bittiming(node, self_test | listen_only | QELACC_BT_IRQS, regs->nominal, regs->data);
    if (status != STATUS_SUCCESS) return status;
    if (regs->flags & QELACC_FD_TDC_VALID) qelacc_write(node->core_regs, QELACC_CAN_TDC, regs->tdc & QELACC_CAN_TDC_MASK);
    if (regs->nominal == QELACC_BT_NONE || (regs->nominal & kBaudListenOnly)) abort_both_fifos(node);
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_core_irq_mask(PCAN_NODE node, ULONG on) {
    PCAN_CARD card = node->card;
    const ULONG bit = node->ctrl ? node->ctrl->lin_core_bit : 0;
    osif_spinlock_acquire(&card->spinlock);
    ULONG value = qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG);
    value = on ? (value | bit) : (value & ~bit);
    qelacc_write(card->overview_regs, QELACC_OV_LIN_CONFIG, value);
    osif_spinlock_release(&card->spinlock);
    return STATUS_SUCCESS;
}
