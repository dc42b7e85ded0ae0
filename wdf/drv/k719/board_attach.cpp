// Attaching the board: a boot attach at the first preparation and after the final power-down,
// a resume attach when the board returns from a sleep state.
#include <cstring>

#include "board.h"
#include "osif.h"
#include "qelacc.h"
#include "telvo_result.h"

namespace {

constexpr ULONG kLevelTrace = 0x2;
constexpr ULONG kCardFlagIrigB = 0x2000;
constexpr ULONG kNoIrigB = 1u << 20;  // overview register 0x08: clear when an IRIG-B unit is fitted
constexpr ULONG kModeIrigBOff = 1u << 7;
constexpr ULONG kModeIrigBOn = 1u << 8;

void sleep_ms(LONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL * ms;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void set_block_addresses(PCAN_CARD card) {
    card->overview_regs = card->bar0;
    card->bridge_regs = card->bar0 + QELACC_BRIDGE_BLOCK;
    card->flash_regs = card->bar0 + BOARD_SPI_BLOCK;
    card->io_regs = card->bar0 + QELACC_IO_BLOCK;
}

// The rings in use, and the register bases of the nets they serve.
void assign_rings(PCAN_CARD card) {
    const LONG n = card->highest_ring;
    const LONG can = static_cast<LONG>(card->can_core_count);
    const LONG lin = static_cast<LONG>(card->lin_core_count);
    const LONG first_lin_ring = static_cast<LONG>(qelacc_field_get<QELACC_OV_LIN_FIRST_RING>(qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG)));
    PUCHAR ei = card->bar0 + (n + 1) * QELACC_CORE_STRIDE;
    card->ring_mask = 0;
    LONG j = 0;
    for (LONG r = 0; r <= n && r < static_cast<LONG>(QELCAN_CARD_RINGS) && j < card->node_count; ++r) {
        if (r == 0) {
            card->ring_mask |= 1u;
        } else if (r <= can) {
            card->ring_mask |= 1u << r;
            if (PCAN_NODE net = card->nets[j]) {
                net->core_regs = card->bar0 + r * QELACC_CORE_STRIDE;
                net->ei_regs = ei;
            }
            ++j;
        } else if (r >= first_lin_ring && r < first_lin_ring + lin) {
            card->ring_mask |= 1u << r;
            if (PCAN_NODE net = card->nets[j]) {
                net->core_regs = card->bar0 + r * QELACC_CORE_STRIDE;
                net->features = CAN_FEATURE_LIN;
            }
            if (card->first_lin_net < 0) card->first_lin_net = j;
            ++j;
        }
    }
}

// Rings 0..N of 8 KB and the N + 1 counter words behind them fit the 64 KB window up to N = 6.
constexpr LONG kHighestRingMax = static_cast<LONG>(0x10000u / BM_RING_BYTES) - 2;
static_assert((kHighestRingMax + 1) * BM_RING_BYTES + (kHighestRingMax + 1) * sizeof(ULONG) <= 0x10000u);
static_assert(kHighestRingMax < static_cast<LONG>(QELCAN_CARD_RINGS));

NTSTATUS refuse(PCAN_CARD card, UCHAR reason) {
    card->refusal = reason;
    return static_cast<NTSTATUS>(TELVO_INVALID_HARDWARE);
}

// The driver builds its rings, their counter words and its time conversions on what the board
// reports; a board that reports what would place them outside the DMA window, or a timestamp
// frequency that its time conversions cannot hold, is refused before anything is built on it.
NTSTATUS check_reported(PCAN_CARD card) {
    const LONG n = card->highest_ring;
    if (n > kHighestRingMax) {
        DbgPrint("%s: ERROR: the board reports %d rings, the driver takes at most %d!\n", "can_board_attach", n + 1,
                 kHighestRingMax + 1);
        return refuse(card, BOARD_REFUSED_RINGS);
    }
    if (card->lin_core_count) {
        const ULONG first = qelacc_field_get<QELACC_OV_LIN_FIRST_RING>(qelacc_read(card->overview_regs, QELACC_OV_LIN_CONFIG));
        if (first <= card->can_core_count || first + card->lin_core_count - 1 > static_cast<ULONG>(n)) {
            DbgPrint("%s: ERROR: the board reports LIN rings %u..%u outside rings %u..%d!\n", "can_board_attach", first,
                     first + card->lin_core_count - 1, card->can_core_count + 1, n);
            return refuse(card, BOARD_REFUSED_LIN_RINGS);
        }
    }
    // Time conversions divide by the frequency shifted by the driver's timestamp shift, a 32-bit
    // divisor: the whole shifted value must count something and fit, else every due time and
    // timeout would be computed from a truncated frequency.
    const ULONG64 divisor = card->ts_freq >> qelcan_perf_shift;
    if (divisor == 0 || divisor > 0xFFFFFFFFull) {
        DbgPrint("%s: ERROR: the board reports a timestamp frequency of %llu Hz!\n", "can_board_attach",
                 static_cast<unsigned long long>(card->ts_freq));
        return refuse(card, BOARD_REFUSED_TS_FREQ);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS can_board_attach(PCAN_CARD card, ULONG) {
    card->refusal = 0;
    const bool boot = card->power_state == QELCAN_POWER_OFF;
    if (boot) {
        osif_spinlock_init(&card->spinlock);
        ExInitializeFastMutex(&card->ei_mutex);
        ExInitializeFastMutex(&card->ts_mutex);
        set_block_addresses(card);
        card->board->ops[0].card = card;
        if (card->board != &card->board_copy) card->board_copy = *card->board;
        card->board = &card->board_copy;
    }
    PUCHAR ov = card->overview_regs;

    const ULONG system_id = qelacc_read_le(card->bar0, BOARD_SYSTEM_ID);
    const ULONG build = qelacc_read_le(card->bar0, BOARD_BUILD_TIME);
    osif_print(kLevelTrace, "System-ID:      0x%08X\n", system_id);
    osif_print(kLevelTrace, "Build time:     0x%08X (%02u:%02u:%02u)\n", build, (build / 3600) % 24, (build / 60) % 60,
               build % 60);
    if (system_id == 0xFFFFFFFFu || build == 0xFFFFFFFFu) {
        DbgPrint("%s: Detected invalid hardware: System-ID (0x%08X), build time (0x%08X)\n", card->board->identifier,
                 system_id, build);
        return static_cast<NTSTATUS>(TELVO_INVALID_HARDWARE);
    }

    // A ring handler still busy with what the board wrote before the sleep would acknowledge its
    // old count to the reset board, which then takes its rings for full and writes nothing more,
    // and would move the read index on from where the reset below puts it.
    if (!boot) {
        for (BM_RING_HOST &ring : card->rings) {
            if (ring.procedure) osif_dpc_flush(ring.procedure);
        }
    }
    qelacc_write(ov, QELACC_OV_MODE, QELACC_OV_MODE_RESET);
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_RUN, 0);
    sleep_ms(2);
    qelacc_modify(ov, QELACC_OV_MODE, 0, QELACC_OV_MODE_RUN);
    sleep_ms(10);

    // The board runs without its IRIG-B unit.
    if (!(qelacc_read(ov, QELACC_OV_CORES) & kNoIrigB)) {
        qelacc_modify(ov, QELACC_OV_MODE, kModeIrigBOff, kModeIrigBOn);
        if (qelcan_perf_shift < 1) qelcan_perf_shift = 1;
    }
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_IRIGB, 0);
    card->flags &= ~kCardFlagIrigB;

    if (boot) {
        card->can_core_count = qelacc_field_get<QELACC_OV_CORES_CAN>(qelacc_read(ov, QELACC_OV_CORES));
        card->lin_core_count = qelacc_field_get<QELACC_OV_LIN_CORES>(qelacc_read(ov, QELACC_OV_LIN_CONFIG));
        card->first_lin_net = -1;
        NTSTATUS status = board_read_info_section(card);
        if (!NT_SUCCESS(status)) return status;
        card->ts_freq = (static_cast<ULONG64>(qelacc_read(ov, QELACC_OV_TS_FREQ_HIGH)) << 32) |
                        qelacc_read(ov, QELACC_OV_TS_FREQ_LOW);
    }

    NTSTATUS status = qelacc_probe(card);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s: ERROR: CAN controller probing failed (%d)!!!\n", "can_board_attach", status);
        return status;
    }
    status = check_reported(card);
    if (!NT_SUCCESS(status)) return status;
    if (card->node_count > static_cast<LONG>(QELCAN_CARD_NETS)) {
        DbgPrint("Maximum number of nodes allowed by driver is 8 (not %d)!!!\n", card->node_count);
        DbgPrint("@Developer: see CAN_CARD structure...\n");
        card->node_count = QELCAN_CARD_NETS;
    }

    if (boot) {
        status = qelacc_busmaster_alloc(card);
        if (!NT_SUCCESS(status)) return status;
    } else {
        // The reset board counts its rings from 0 again; the words it wrote before the sleep
        // would have the handlers take old messages for new ones.
        for (BM_RING_HOST &ring : card->rings) {
            WriteULongRelease(&ring.acked, 0);
            qelacc_ring_set_read_index(&ring, 0);
            if (ring.counter) WriteULongRelease(ring.counter, 0);
        }
    }
    qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_DMA_LOW, static_cast<ULONG>(card->window_physical) & 0xFFFF0000u);
    qelacc_write_le(card->bridge_regs, QELACC_BRIDGE_DMA_HIGH, 0);

    if (boot) assign_rings(card);

    // Written only when it changes (the first attach): the nets' timer threads read the table
    // all the time, and every later attach would write the same table beside them.
    if (std::memcmp(&osif_timer_ops, &card_timer_ops, sizeof card_timer_ops) != 0) osif_timer_ops = card_timer_ops;
    qelacc_modify(ov, QELACC_OV_MODE, QELACC_OV_MODE_START_BITS, 0);
    card_timer_init(card);
    qelacc_write(ov, QELACC_OV_COMPARE_HIGH, 0xFFFFFFFFu);
    qelacc_write(ov, QELACC_OV_COMPARE_LOW, 0xFFFFFFFFu);
    return STATUS_SUCCESS;
}
