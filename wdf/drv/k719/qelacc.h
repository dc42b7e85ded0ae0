// The board side of the qelacc CAN core: the probe of the FPGA, reset mode and the bit-timing
// registers, the busmaster rings with their interrupt and message decoding, the board start and
// stop, the card's hardware timer (the driver's timer provider) and the nets' timestamps.
#pragma once

#include <cstring>

#include <ntddk.h>
#include <wdf.h>

#include "nucleus_node.h"
#include "osif.h"
#include "qelacc_bm.h"
#include "qelacc_ctrl_node.h"
#include "qelacc_regs.h"
#include "qelcan_card.h"

// ---- Probe, reset mode and bit timing ----------------------------------------------------
// Checks the FPGA's identification word and core version, sets the card's versions, node count,
// feature flags and I/O-port information and prints the board's report. 0, or
// STATUS_UNSUCCESSFUL for a missing card or a wrong identification word. A core version out of
// range or too few cores only mark the nets unusable (compatibility 1, state word 1).
NTSTATUS qelacc_probe(PCAN_CARD card);
void qelacc_print_features(USHORT features);
void qelacc_print_ext_features(ULONG features);
// Mode flags of qelacc_set_bittiming.
constexpr ULONG QELACC_BT_IRQS = 0x1u;         // switch on the interrupt enables
constexpr ULONG QELACC_BT_LISTEN_ONLY = 0x2u;
constexpr ULONG QELACC_BT_SELF_TEST = 0x4u;
constexpr ULONG QELACC_BT_CLASSIC = 0x8u;      // the nominal word is a classic bit-timing code
constexpr ULONG QELACC_BT_NONE = 0x7FFFFFFFu;  // nominal word: no bit rate
// Writes the core's bit timing through reset mode. No bit rate leaves the core in reset mode.
// STATUS_INVALID_PARAMETER for a nominal word without bit 31 and for an even classic prescaler of
// 0x100 or more on a CAN FD core; nothing is written then and the core keeps its rate.
NTSTATUS qelacc_set_bittiming(PCAN_NODE node, ULONG mode, ULONG nominal, ULONG data);
// Leaves reset mode; returns the Mode value written.
ULONG qelacc_resetmode_leave(PCAN_NODE node);
// Classic bit rate from a baud code (controller command 4).
NTSTATUS qelacc_set_baud(PCAN_NODE node, ULONG code);
// CAN FD bit timing from a controller register set (controller command 30).
constexpr ULONG QELACC_FD_LISTEN_ONLY = 0x2u;  // flags of NUC_FD_REGSET
constexpr ULONG QELACC_FD_SELF_TEST = 0x4u;
constexpr ULONG QELACC_FD_TDC_VALID = 0x20u;
NTSTATUS qelacc_set_baud_fd(PCAN_NODE node, const NUC_FD_REGSET *regs);
// Sets (on != 0) or clears the net's LIN core bit in overview register 0x78. Returns 0.
NTSTATUS qelacc_core_irq_mask(PCAN_NODE node, ULONG on);

// ---- Busmaster rings and interrupts -----------------------------------------------------------
// Allocates the DMA buffer and creates the deferred procedure (and thread) of every ring in use.
// 0 or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS qelacc_busmaster_alloc(PCAN_CARD card);
// Destroys the rings' deferred procedures and deletes the DMA buffer. Returns 0.
NTSTATUS qelacc_busmaster_free(PCAN_CARD card);
// The board's interrupt routine: triggers the procedure of every ring with news; TRUE when one had.
BOOLEAN qelacc_isr(WDFINTERRUPT interrupt, PCAN_CARD card);
// Sets up the FPGA's interrupt (MSI or legacy) from the MSI values kept at preparation and opens
// the bridge's interrupt enable; any interrupt level. Returns 0.
NTSTATUS qelacc_irq_config(PCAN_CARD card);
// Reads the MSI capability's address and data from the configuration space; passive level.
NTSTATUS qelacc_msi_read_config(PCAN_CARD card, PULONG address_low, PULONG address_high, PULONG data);
// At preparation, once the card's MSI flag and board row are known: keeps the MSI address and
// data for qelacc_irq_config (zeros for a line interrupt); passive level.
void qelacc_msi_keep_config(PCAN_CARD card);
// Board start on every entry to the working state: interrupts, timer calibration, statistic
// messages. STATUS_UNSUCCESSFUL when no timer tick came.
NTSTATUS qelacc_board_start(PCAN_CARD card);
// Stops the FPGA: interrupt, timer and busmaster off; the entries its FIFOs held complete
// (qelacc_txfifo_init of every net, each under its net mutex: no net mutex may be held). Returns 0.
NTSTATUS qelacc_board_stop(PCAN_CARD card, ULONG unused);

// Routine of a CAN ring's deferred procedure; `slot` is the card's slot of the net (PCAN_NODE *).
void ctrl_dpc_can(PVOID slot);
// Tells a CAN or LIN core that its ring was read up to counter word `c`; without MSI the ring,
// masked by the interrupt routine, is unmasked again. Net mutex held.
void qelacc_ring_acknowledge(PCAN_CARD card, PUCHAR core, PBM_RING_HOST ring, ULONG c);
// A ring's read index is written by its handler (and by the attach while the handler is idle) and
// read by the ring dump at any time: every write publishes it.
inline void qelacc_ring_set_read_index(PBM_RING_HOST ring, ULONG index) { WriteULongRelease(&ring->read_index, index); }
// A copy of a ring slot that the board may be writing meanwhile, as the dumps read any slot at any
// time: word by word, each word read whole.
inline void qelacc_ring_slot_copy(const BM_MSG *msg, UCHAR (&out)[sizeof(BM_MSG)]) {
    const auto *words = reinterpret_cast<const volatile ULONG *>(msg->bytes);
    for (ULONG i = 0; i < sizeof(BM_MSG) / sizeof(ULONG); ++i) {
        const ULONG w = ReadULongNoFence(&words[i]);
        std::memcpy(out + i * sizeof(ULONG), &w, sizeof w);
    }
}
// The message at the read index has been taken: on to the next slot.
inline void qelacc_ring_advance(PBM_RING_HOST ring) {
    qelacc_ring_set_read_index(ring, (ring->read_index + 1) % BM_RING_SLOTS);
}
// Output flags of ctrl_process_message.
constexpr ULONG CTRL_MSG_POSTED = 0x1u;     // a record went to the done-queue
constexpr ULONG CTRL_MSG_COMPLETED = 0x2u;  // a transmit FIFO slot was completed
constexpr ULONG CTRL_MSG_STATE_EVENT = 0x4u;  // a controller state event is due
// Decodes one message of a CAN core's ring; takes the net mutex itself. Returns 0.
NTSTATUS ctrl_process_message(PCAN_NODE node, PCTRL_NODE ctrl, const BM_MSG *msg, PULONG flags);
// Builds and posts the controller state event; TRUE when it was posted. Net mutex held.
BOOLEAN ctrl_create_can_event(PCAN_NODE node, PCTRL_NODE ctrl, ULONG64 timestamp);
// The bus state from a status word: bus-off handling, or error passive, warning or active.
void qelacc_error_state_set(PCAN_NODE node, ULONG status);

// ---- Card hardware timer -------------------------------------------------------------------
// One timer of the card provider.
typedef struct _CARD_TIMER_LINK {
    PCARD_TIMER next;
    PCARD_TIMER prev;
} CARD_TIMER_LINK;

struct _CARD_TIMER {
    CARD_TIMER_LINK all;  // the card's list of every timer
    PCARD_TIMER all_owner;
    CARD_TIMER_LINK active;  // the card's list of set timers, by expiry
    PCARD_TIMER active_owner;
    ULONG64 expiry;  // 32.32 seconds on the hardware counter; 0 until first set
    PCAN_CARD card;
    OSIF_ROUTINE routine;
    PVOID argument;
    ULONG running;  // 1 while the routine runs
    ULONG64 host_due;  // when it expires by the host's clock (interrupt time, 100 ns units)
};

constexpr ULONG64 CARD_TIMER_NO_EXPIRY = ~0ull;

// The card provider of OSIF_TIMER_OPS: can_board_attach installs it into osif_timer_ops.
extern const OSIF_TIMER_OPS card_timer_ops;
NTSTATUS card_timer_create(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node);
NTSTATUS card_timer_delete(POSIF_TIMER timer);
NTSTATUS card_timer_set(POSIF_TIMER timer, ULONG milliseconds);
NTSTATUS card_timer_remaining(POSIF_TIMER timer, PULONG milliseconds);
// The compare and counter register pairs, under the timer-register spin lock.
void card_timer_compare_set(PCAN_CARD card, ULONG64 value);
void card_timer_read(PCAN_CARD card, PULONG64 value);
// Sets up the card's timer state at attach. At boot: empty lists, the timer-list mutex and the
// timer-register spin lock. At resume the timers the nets made at boot stay on the card's list
// of timers, and every timer that was set before the sleep is kept due at once, so that it
// fires after the board start instead of being lost.
void card_timer_init(PCAN_CARD card);
// Loads the compare registers with the first set timer's expiry, or the no-expiry value.
void card_timer_rearm(PCAN_CARD card);
// Milliseconds until the first set card timer comes due by the host's clock: at least 1, at
// most `limit`.
ULONG card_timer_host_wait(PCAN_CARD card, ULONG limit);
// Routine of ring 0's deferred procedure: runs the expired timers.
void card_overview_ring_dpc(PVOID card);
// Callback of the calibration timer that the board start sets.
void qelacc_calibration_tick(PVOID card);

// ---- Timestamps ------------------------------------------------------------------------------
// The statistic message's timestamp `timestamp`, seen when the performance counter read `perf`,
// into the card's drift filter. Takes the timestamp mutex.
void qelacc_stat_filter(PCAN_CARD card, ULONG64 timestamp, ULONG64 perf);
// Clears the interpolation state; statistic messages on or off.
void qelacc_stat_reset(PCAN_CARD card, BOOLEAN on);
// The net's timestamp at performance-counter value `perf`, interpolated from the statistic
// messages; FALSE when there is no interpolation (no statistic messages, or fewer than two).
BOOLEAN qelacc_timestamp_interpolate(PCAN_CARD card, ULONG64 perf, PULONG64 timestamp);
// qelacc_timestamp_get (the net's current timestamp) is declared in qelacc_ctrl.h.

// ---- Built with other parts of the board layer ----------------------------------------------
// The strapping report (with the board table).
void board_print_strappings(USHORT strappings);
// Routine of a LIN ring's deferred procedure; `slot` is the card's slot of the net (LIN core).
void lin_ring_dpc(PVOID slot);
// The ring dump (register and ring dumps). Flags: bits 0-11 rings, 12-19 messages per ring,
// bit 24 the memory block, 25 the counters, 26 the rings.
void qelacc_busmaster_dump(PCAN_CARD card, ULONG flags);
