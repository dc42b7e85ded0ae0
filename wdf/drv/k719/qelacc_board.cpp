// Board start on every entry to the working state (interrupts, the card timer's calibration,
// statistic messages) and board stop when it is left for D3 or for good.
#include "qelacc.h"

namespace {

constexpr ULONG kCalibrationTicks = 5;
constexpr ULONG kCalibrationPeriodMs = 2;
// How long the start waits for the ticks. The latency is measured by the board, so a tick that
// reaches the driver late still measures right; only a board whose ticks never come fails. The
// wait ends with the last tick, so the bound costs time only then: it is generous, as on a busy
// host the first tick (interrupt, DPC and ring threads) took more than a second.
constexpr LONGLONG kCalibrationBoundMs = 5000;
constexpr ULONG kLatencyUnknown = 0xFFFFFFFFu;
// Ring dump of a failed calibration: ring 0, its 8 newest messages, memory, counters, rings.
constexpr ULONG kDumpRing0 = 0x07008001u;

// Each LIN net's controller node gets its core's bit of the LIN configuration register.
void set_lin_core_bits(PCAN_CARD card) {
    if (card->first_lin_net < 0) return;
    // LIN core k (on ring F + k) serves the net first_lin_net + k and owns bit 16 + k.
    for (ULONG k = 0; k < card->lin_core_count && k < 8; ++k) {
        const ULONG j = static_cast<ULONG>(card->first_lin_net) + k;
        if (j >= QELCAN_CARD_NETS || !card->nets[j] || !card->nets[j]->ctrl) continue;
        card->nets[j]->ctrl->lin_core_bit = 1u << (16 + k);
    }
}

// Measures the hardware timer's latency: waits until the ticks have arrived, or for the bound;
// FALSE when no tick came at all.
bool calibrate(PCAN_CARD card) {
    KeInitializeEvent(&card->calib_done, NotificationEvent, FALSE);
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&card->calib_remaining), kCalibrationTicks);
    {
        OsifMutexGuard lock(&card->timer_mutex);
        card->calib_min = kLatencyUnknown;
    }
    if (osif_timer_ops.timer_create(&card->calib_timer, qelacc_calibration_tick, card, card->nets[0]) ==
        STATUS_SUCCESS) {
        if (osif_timer_ops.timer_set(&card->calib_timer, kCalibrationPeriodMs) == STATUS_SUCCESS) {
            LARGE_INTEGER bound;
            bound.QuadPart = -10000 * kCalibrationBoundMs;
            KeWaitForSingleObject(&card->calib_done, Executive, KernelMode, FALSE, &bound);
        }
        // Waits for a tick that runs now; none comes after it.
        osif_timer_ops.timer_destroy(&card->calib_timer);
    }
    OsifMutexGuard lock(&card->timer_mutex);
    return card->calib_min != kLatencyUnknown;
}

void report_failed_calibration(PCAN_CARD card) {
    const BM_RING_HOST &ring = card->rings[0];
    const ULONG counter = ring.counter ? ReadULongAcquire(ring.counter) : 0;
    UCHAR first[sizeof(BM_MSG)] = {};
    if (ring.ring) qelacc_ring_slot_copy(&ring.ring[0], first);
    const UCHAR first_id = first[0];
    DbgPrint("Timer calibration failed!\n");
    DbgPrint("c: 0x%08X / 0x%08X, msgid0: 0x%02X\n", counter, ReadULongAcquire(&ring.acked), first_id);
    DbgPrint(first_id == BM_MSG_ID_HW_TIMER ? "Most likely no IRQs.\n" : "Busmaster problem?\n");
    qelacc_busmaster_dump(card, kDumpRing0);
}

}  // namespace

void qelacc_calibration_tick(PVOID arg) {
    auto card = static_cast<PCAN_CARD>(arg);
    const ULONG v = qelacc_read(card->overview_regs, QELACC_OV_CALIBRATION);
    bool lower;
    {
        OsifMutexGuard lock(&card->timer_mutex);
        lower = v < card->calib_min;
        if (lower) card->calib_min = v;
    }
    if (lower) {
        LARGE_INTEGER freq;
        KeQueryPerformanceCounter(&freq);
        OsifMutexGuard lock(&card->ts_mutex);
        card->half_latency = static_cast<ULONG>((ULONG64{v} * static_cast<ULONG64>(freq.QuadPart)) >> 33);
    }
    qelacc_write(card->overview_regs, QELACC_OV_CALIBRATION, 0);
    if (InterlockedDecrement(reinterpret_cast<volatile LONG *>(&card->calib_remaining)) != 0)
        osif_timer_ops.timer_set(&card->calib_timer, kCalibrationPeriodMs);
    else
        KeSetEvent(&card->calib_done, 0, FALSE);
}

NTSTATUS qelacc_board_start(PCAN_CARD card) {
    PUCHAR ov = card->overview_regs;

    // Back from a sleep state the cores were reset: their transmit FIFOs start empty, and what a
    // core that ran through D1 or D2 reported meanwhile was left behind with the ring words.
    if (card->power_state != QELCAN_POWER_OFF) {
        for (ULONG i = 0; i < QELCAN_CARD_NETS && static_cast<LONG>(i) < card->node_count; ++i) {
            PCAN_NODE net = card->nets[i];
            if (!net || !net->ctrl) continue;
            OsifMutexGuard lock(&net->mutex);
            qelacc_txfifo_init(net);
        }
    }

    // The LIN cores' interrupt bits and the interrupt set-up, then busmaster and timer on.
    set_lin_core_bits(card);
    qelacc_irq_config(card);
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_BIT5, QELACC_OV_MODE_BUSMASTER | QELACC_OV_MODE_TIMER);
    // Timers kept across a sleep state are due: let them fire now.
    card_timer_rearm(card);

    // The card timer's latency is measured before any timer relies on it.
    if (!calibrate(card)) {
        report_failed_calibration(card);
        return STATUS_UNSUCCESSFUL;
    }

    // Statistic messages where the board has them: timestamps are interpolated from them.
    qelacc_stat_reset(card, FALSE);
    const USHORT features = static_cast<USHORT>(qelacc_field_get<QELACC_OV_VERSION_FEATURES>(qelacc_read(ov, QELACC_OV_VERSION)));
    if (features & QELACC_FEAT_STATISTIC) {
        qelacc_stat_reset(card, TRUE);
        qelacc_modify(ov, QELACC_OV_MODE, 0, QELACC_OV_MODE_STATISTIC);
    }
    return STATUS_SUCCESS;
}

NTSTATUS qelacc_board_stop(PCAN_CARD card, ULONG) {
    PUCHAR ov = card->overview_regs;
    qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_IRQ_ENABLE, 0);
    card_timer_compare_set(card, CARD_TIMER_NO_EXPIRY);
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_START_BITS, 0);
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_MSI, 0);
    qelacc_modify(ov, QELACC_OV_MODE, 0x2, 0);
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_RUN, 0);
    qelacc_write(ov, QELACC_OV_MODE, QELACC_OV_MODE_RESET);
    // The stopped cores hold no frame any more: what their FIFOs held completes now rather than
    // when (and if) the board starts again, so that nothing waits for it meanwhile.
    for (PCAN_NODE net : card->nets) {
        if (!net || !net->ctrl) continue;
        OsifMutexGuard lock(&net->mutex);
        qelacc_txfifo_init(net);
    }
    return STATUS_SUCCESS;
}
