// CAN_CARD: the framework context of one board's card device. The frame's fields (device,
// queue, nets, open count, card mutex) and the board layer's fields (mapping, identification,
// cores and rings, timers) lie in one record in the order below. The board layer fills its
// fields when it attaches the board; until then they stay zero.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "nucleus_node.h"
#include "osif.h"

#define QELCAN_CARD_RANGES 8u
#define QELCAN_CARD_NETS 8u
#define QELCAN_CARD_RINGS 9u
#define QELCAN_FRIENDLY_NAME_CHARS 20u
#define QELCAN_CARD_FLAGS_DEFAULT 0x8E2u      // 29-bit ids, timestamps, listen-only, smart disconnect, bus diagnostic
#define QELCAN_RANGE_PORT 0x80000000u         // range length bit 31: an I/O port range, never mapped

// Power-state numbers of the card: the framework's device power states.
#define QELCAN_POWER_OFF 0u
#define QELCAN_POWER_D0 1u
#define QELCAN_POWER_D1 2u
#define QELCAN_POWER_D2 3u
#define QELCAN_POWER_D3 4u

// Compatibility state of the board (CanStatusRequest and CanBoardInfo board status).
#define QELCAN_BOARD_USABLE CAN_BOARD_STATUS_USABLE
#define QELCAN_BOARD_FW_INCOMPATIBLE CAN_BOARD_STATUS_FW_INCOMPATIBLE

typedef struct _BM_MSG BM_MSG, *PBM_MSG;

// ---- Locks of the driver, in the order they nest ------------------------------------------
// - First the card mutex (`mutex`): the card's file contexts. Never taken inside a net's mutex.
// - Then a net's mutex (CAN_NODE, nucleus_node.h): everything of that net. One net's at a time.
// - Then the card-level locks, each taken inside a net's mutex or with no lock held:
//   - the timer-list mutex (`timer_mutex`), and inside it the timer-register spin lock
//     (`timer_spinlock`) or the card spin lock (`spinlock`);
//   - the timestamp mutex (`ts_mutex`), the error-injection mutex (`ei_mutex`) and the
//     driver-wide flash turn (qelacc_debug_flash.cpp), each with no other card-level lock;
//   - the two spin locks last: nothing is taken while one is held.
// No card-level lock is held while a net's mutex is taken: the overview ring's thread runs an
// expired timer's routine with the timer list released, and a handle's timers are destroyed
// with the net's mutex released, because their routines take it.

// ---- Board table --------------------------------------------------------------------------
// One entry per interrupt resource of a board, ended by an entry whose routine is all ones.
typedef BOOLEAN (*BOARD_ISR)(WDFINTERRUPT interrupt, PCAN_CARD card);
typedef struct _BOARD_OPS {
    BOARD_ISR isr;
    PCAN_CARD card;
} BOARD_OPS, *PBOARD_OPS;
static_assert(sizeof(BOARD_OPS) == 16);

// One row of the static board table, ended by a row without board operations.
typedef struct _BOARD_DESC {
    PBOARD_OPS ops;
    const ULONG *range_lengths;  // ended by 0xFFFFFFFF
    PCSTR identifier;            // the board kind; replaced in the card's copy after identification
    ULONG vendor;
    ULONG device;
    ULONG subsystem_vendor;
    ULONG subsystem;
    ULONG class_code;  // 0 matches any board
} BOARD_DESC, *PBOARD_DESC;

// ---- Host record of one busmaster ring ------------------------------------------------------
typedef struct _BM_RING_HOST {
    volatile ULONG *counter;  // the ring's word in the counter section
    ULONG acked;              // counter value last written back to the core
    ULONG read_index;         // 0..255
    PBM_MSG ring;
    WDFDPC procedure;  // runs the ring's handler in its own thread
} BM_RING_HOST, *PBM_RING_HOST;

// A list of card timers (both links of a CARD_TIMER use it).
typedef struct _CARD_TIMER_LIST {
    PCARD_TIMER first;
    PCARD_TIMER last;
} CARD_TIMER_LIST;

struct _CAN_CARD {
    // ---- Resources (hardware preparation) ----
    PVOID mapped[QELCAN_CARD_RANGES];            // virtual address of a memory range, or the port number
    ULONG64 physical[QELCAN_CARD_RANGES];        // bus-relative start of each range
    ULONG range_length[QELCAN_CARD_RANGES];      // QELCAN_RANGE_PORT marks a port range
    WDFINTERRUPT interrupt;
    WDF_INTERRUPT_INFO interrupt_info;  // filled by the interrupt enable callback
    WDFQUEUE queue;
    ULONG irq_level[QELCAN_CARD_RANGES];
    ULONG irq_vector[QELCAN_CARD_RANGES];
    PCAN_NODE nets[QELCAN_CARD_NETS];  // empty slots are null
    ULONG base_net;
    ULONG card_number;
    ULONG flags;  // CAN_FEATURE_... of the card

    // ---- Versions (board layer) ----
    ULONG fw_major, fw_minor, fw_build;
    ULONG hw_major, hw_minor, hw_build;

    ULONG power_state;     // QELCAN_POWER_...
    volatile LONG open_count;  // records of the card holding it open; changed interlocked under the card mutex
    LONG node_count;       // nets of the board
    UCHAR board_down;      // 1 while the board must not be touched
    USHORT compatibility;  // QELCAN_BOARD_...
    UCHAR refusal;         // BOARD_REFUSED_... when the last attach refused what the board reports
    // The card mutex: the file contexts (the per-open records they point to are made and freed
    // under it), the open count and the power registration. First in the order: a net's mutex
    // may be taken inside it, never the other way round.
    FAST_MUTEX mutex;
    WCHAR friendly_name[QELCAN_FRIENDLY_NAME_CHARS];
    WDFDEVICE device;
    UNICODE_STRING device_name;  // "\Device\CAN%X", own buffer
    BUS_INTERFACE_STANDARD bus_interface;
    WDFDMAENABLER dma_enabler;

    // ---- Mapping and identification (board layer) ----
    PUCHAR bar0;
    PUCHAR overview_regs;
    PUCHAR bridge_regs;
    PUCHAR flash_regs;
    PUCHAR io_regs;
    const BOARD_DESC *board;  // the static row, then the card's copy of it
    BOARD_DESC board_copy;
    ULONG serial;             // serial number word
    CHAR serial_text[16];
    CHAR order_text[12];
    UCHAR fpga_type;
    UCHAR bus_type;
    UCHAR min_updater_version;
    PVOID power_registration;  // keeps the system awake while records of the card are open

    PBUS_INTERFACE_STANDARD bus;  // points at bus_interface once hardware preparation ran

    // ---- Cores, rings, I/O ports, locks, interrupts and timers (board layer) ----
    LONG highest_ring;
    ULONG can_core_count;
    ULONG lin_core_count;
    LONG first_lin_net;  // -1 when none
    ULONG ring_mask;
    BM_RING_HOST rings[QELCAN_CARD_RINGS];
    PVOID dma_virtual;          // the allocated common buffer
    ULONG64 dma_logical;
    SIZE_T dma_size;
    PUCHAR window_virtual;      // the 64 KB-aligned ring window inside it
    ULONG64 window_physical;
    WDFCOMMONBUFFER dma_buffer;
    USHORT io_version;
    UCHAR io_features;
    UCHAR io_count;
    ULONG io_mask;
    ULONG64 ts_freq;  // ticks per second
    // The card spin lock, raised to the device's interrupt level: with a legacy interrupt the
    // ring mask and acknowledgement registers (overview 0x74 and 0x70, a core's 0x70 and 0x74)
    // and the interrupt routine's scan position; the LIN configuration register 0x78 and the
    // overview timestamp pair. Last in the order; the interrupt routine holds it.
    OSIF_SPINLOCK spinlock;
    // The error-injection mutex: the two fields below. Taken inside a net's mutex; nothing is
    // taken inside it.
    FAST_MUTEX ei_mutex;
    PCAN_OPEN_HANDLE ei_owner[CAN_EI_UNIT_MAX];  // the open that allocated each error-injection unit
    LONG ei_allocated;                           // error-injection units in use
    // The timestamp mutex: the interpolation fields (stat_... below, half_latency,
    // ts_last_interpolated). Taken inside a net's mutex or with no lock held; nothing is taken
    // inside it.
    FAST_MUTEX ts_mutex;
    // The timer-list mutex: both timer lists, each card timer's expiry and running flag,
    // calib_min and the overview ring's read index. Taken inside a net's mutex or alone; the
    // timer-register spin lock and the card spin lock may be taken inside it.
    FAST_MUTEX timer_mutex;
    // The timer-register spin lock: the compare and counter register pairs, each pair read or
    // written high word first. Last in the order.
    OSIF_SPINLOCK timer_spinlock;
    ULONG interrupt_count;
    ULONG ring_position;  // where the next interrupt starts its scan
    CARD_TIMER_LIST timers_all;
    CARD_TIMER_LIST timers_active;
    ULONG calib_remaining;
    ULONG calib_min;
    OSIF_TIMER calib_timer;
    KEVENT calib_done;  // set by the tick that brings the remaining ticks to 0
    ULONG watchdog_on;    // 1 from the board start until the watchdog stops (qelcan_watchdog_start)
    OSIF_TIMER watchdog;  // host-clock timer of the OS provider while the watchdog runs, else empty
    ULONG stat_messages_on;
    ULONG64 stat_last_timestamp;
    ULONG64 stat_last_perf;
    ULONG64 stat_interval;
    ULONG64 stat_interval_used;  // the estimate as the interpolation uses it (see qelacc_timestamp.cpp)
    ULONG64 stat_filtered_perf;
    ULONG half_latency;
    ULONG64 ts_last_interpolated;  // the highest interpolated timestamp handed out; 0 after a reset

    ULONG msi;  // 1 when the interrupt is message-signalled
    // The MSI capability's address and data as preparation read them: the configuration space is
    // reachable at passive level only, and the interrupt enable runs at the device's level.
    ULONG msi_address_low;
    ULONG msi_address_high;
    ULONG msi_data;

    // ---- Debug commands and the flash sequence (board layer) ----
    LONG debug_wrong_words;     // wrong access words; from 100 on the guarded commands stay refused
    ULONG flash_base;           // byte offset added to commit addresses; 0xFFFFFFFF: none
    ULONG flash_erase_pending;  // 1: the next committed page erases its sector first
    ULONG flash_page_blank;     // 1: the page buffer holds only 0xFF

    // ---- Frame ----
    UCHAR queue_purged;  // the request queue was purged by the last exit from the working state
};
static_assert(offsetof(CAN_CARD, mapped) == 0 && offsetof(CAN_CARD, physical) == 64 &&
              offsetof(CAN_CARD, range_length) == 128 && offsetof(CAN_CARD, interrupt) == 160);
static_assert(offsetof(CAN_CARD, base_net) == offsetof(CAN_CARD, nets) + QELCAN_CARD_NETS * sizeof(PCAN_NODE));

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CAN_CARD, qelcan_get_card)

// The version word of three version parts: major bits 15-12, minor 11-8, build 7-0.
inline USHORT qelcan_version_word(ULONG major, ULONG minor, ULONG build) {
    return CAN_VERSION_WORD(major, minor, build);
}
inline USHORT qelcan_fw_version(const CAN_CARD *card) {
    return qelcan_version_word(card->fw_major, card->fw_minor, card->fw_build);
}
inline USHORT qelcan_hw_version(const CAN_CARD *card) {
    return qelcan_version_word(card->hw_major, card->hw_minor, card->hw_build);
}
// The board kind as the status and information requests report it.
inline PCSTR qelcan_board_identifier(const CAN_CARD *card) {
    return card->board && card->board->identifier ? card->board->identifier : "";
}
