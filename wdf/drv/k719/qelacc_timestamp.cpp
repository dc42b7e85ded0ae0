// The nets' 64-bit timestamps. While the board sends statistic messages (sixteen a second) a
// timestamp is interpolated from the last one with the performance counter, whose ticks per
// statistic interval a drift filter estimates; otherwise it is read from the board's counters.
#include "qelacc.h"

namespace {

constexpr LONG kCoarseSamples = 30;   // interval steps of 1/4 below this sample count
constexpr LONG kSettledSamples = 100; // then steps of 1/32 up to this count, then the slow filter

// Samples taken by the filter; one count for all cards of the driver.
volatile LONG stat_samples = 0;

ULONG64 perf_now() { return static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart); }

// A statistic interval is a sixteenth of a second of the board's counter, and the board's and the
// host's clocks agree far better than to an eighth. While the filter's estimate lies outside that
// band (the first one came from two messages taken one right after the other, because the ring
// thread was late for the first), the interpolation uses the band's edge: the estimate would let
// the net time run ahead by seconds, and the time handed out holds. Worked out with each
// statistic message, so that a timestamp still costs one performance-counter read.
ULONG64 plausible_interval(ULONG64 interval) {
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    const ULONG64 nominal = static_cast<ULONG64>(frequency.QuadPart) >> 4;
    const ULONG64 low = nominal - nominal / 8;
    const ULONG64 high = nominal + nominal / 8;
    return interval < low ? low : interval > high ? high : interval;
}

}  // namespace

void qelacc_stat_filter(PCAN_CARD card, ULONG64 timestamp, ULONG64 perf) {
    OsifMutexGuard lock(&card->ts_mutex);
    card->stat_last_timestamp = timestamp;
    if (!card->stat_last_perf) {
        card->stat_last_perf = perf;
        card->stat_filtered_perf = perf;
        return;
    }
    const LONG64 e = static_cast<LONG64>(perf - card->stat_last_perf - card->stat_interval);
    if (!card->stat_interval) {
        card->stat_filtered_perf = perf;
        card->stat_interval = perf - card->stat_last_perf;
        InterlockedExchange(&stat_samples, 0);
    } else {
        const LONG samples = InterlockedCompareExchange(&stat_samples, 0, 0);
        if (samples < kSettledSamples) {
            const LONG count = InterlockedIncrement(&stat_samples);
            card->stat_filtered_perf = perf;
            card->stat_interval += static_cast<ULONG64>(count < kCoarseSamples ? e / 4 : e / 32);
        } else {
            const ULONG64 predicted = card->stat_filtered_perf + card->stat_interval;
            card->stat_filtered_perf = predicted + static_cast<ULONG64>(static_cast<LONG64>(perf - predicted) / 64);
            card->stat_interval += static_cast<ULONG64>(e >= 0 ? (e + 511) / 512 : (e - 511) / 512);
        }
    }
    card->stat_last_perf = perf;
    card->stat_interval_used = card->stat_interval ? plausible_interval(card->stat_interval) : 0;
}

void qelacc_stat_reset(PCAN_CARD card, BOOLEAN on) {
    OsifMutexGuard lock(&card->ts_mutex);
    card->stat_messages_on = on ? 1 : 0;
    card->stat_last_timestamp = 0;
    card->stat_last_perf = 0;
    card->stat_interval = 0;
    card->stat_interval_used = 0;
    card->stat_filtered_perf = 0;
    card->ts_last_interpolated = 0;
}

BOOLEAN qelacc_timestamp_interpolate(PCAN_CARD card, ULONG64 perf, PULONG64 timestamp) {
    OsifMutexGuard lock(&card->ts_mutex);
    if (!card->stat_messages_on || !card->stat_interval) return FALSE;
    ULONG64 out = card->stat_last_timestamp;
    // One statistic interval is a sixteenth of the timestamp frequency.
    const LONG64 a = static_cast<LONG64>(perf + card->half_latency - card->stat_filtered_perf) *
                     static_cast<LONG64>(card->ts_freq >> 4);
    const LONG s = qelcan_perf_shift;
    const LONG divisor = static_cast<LONG>(card->stat_interval_used >> s);
    if (a > 0 && divisor > 0) out += static_cast<ULONG64>((a / divisor) >> s);
    *timestamp = out;
    return TRUE;
}

void qelacc_timestamp_get(PCAN_NODE node, PULONG64 timestamp) {
    PCAN_CARD card = node->card;
    if (!card) {
        *timestamp = 0;
        return;
    }
    if (qelacc_timestamp_interpolate(card, perf_now(), timestamp)) {
        // Each statistic message restarts the interpolation from the board's time; where the
        // estimate ran ahead of it, the net time holds until the board catches up instead of
        // stepping back.
        OsifMutexGuard lock(&card->ts_mutex);
        if (*timestamp < card->ts_last_interpolated)
            *timestamp = card->ts_last_interpolated;
        else
            card->ts_last_interpolated = *timestamp;
        return;
    }
    if (ReadUCharAcquire(&card->board_down)) {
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
