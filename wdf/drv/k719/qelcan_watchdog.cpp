// The watchdog of a running board. Its timer is one of the OS provider, on the host's clock: the
// card's own timer runs on the board, and a board that stops answering without a removal stops
// it with everything else.
#include "qelacc.h"
#include "qelcan_pnp.h"

namespace {

// How often the watchdog looks whether the board still answers.
constexpr ULONG kLookPeriodMs = 100;

void watchdog_look(PVOID arg) {
    auto card = static_cast<PCAN_CARD>(arg);
    if (!ReadULongAcquire(&card->watchdog_on)) return;
    // A removal is reported; a board that stops answering is not: it reads all ones.
    if (!ReadUCharAcquire(&card->board_down) && !qelcan_board_answers(card)) WriteUCharRelease(&card->board_down, 1);
    ULONG next = kLookPeriodMs;
    if (ReadUCharAcquire(&card->board_down)) {
        // The overview ring's thread runs the timers that are due by the host's clock; the next
        // look comes when the next one is.
        osif_dpc_trigger(card->rings[0].procedure);
        next = card_timer_host_wait(card, kLookPeriodMs);
    }
    if (ReadULongAcquire(&card->watchdog_on)) osif_timer_set(&card->watchdog, next);
}

PCAN_NODE first_net(PCAN_CARD card) {
    for (PCAN_NODE net : card->nets)
        if (net) return net;
    return nullptr;
}

}  // namespace

void qelcan_watchdog_start(PCAN_CARD card) {
    if (!card->watchdog.wdf_timer &&
        osif_timer_create(&card->watchdog, watchdog_look, card, first_net(card)) != STATUS_SUCCESS) {
        // Without its watchdog a board that stops answering is noticed by the requests that
        // look at it (a close, a bit rate) and by the exit from the working state.
        return;
    }
    WriteULongRelease(&card->watchdog_on, 1);
    osif_timer_set(&card->watchdog, kLookPeriodMs);
}

void qelcan_watchdog_stop(PCAN_CARD card) {
    WriteULongRelease(&card->watchdog_on, 0);
    // Returns once a running look has ended; a look that armed the timer again meanwhile never
    // runs, as the timer goes with it.
    if (card->watchdog.wdf_timer) osif_timer_destroy(&card->watchdog);
}
