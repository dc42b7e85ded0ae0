// The nucleus: the hardware-independent CAN engine of the driver. Every operation runs with the
// net mutex of the CAN_NODE held unless its comment says otherwise; statuses are system status
// codes or the 0xE00000xx result codes.
#pragma once

#include <ntddk.h>

#include "nucleus_commands.h"
#include "nucleus_events.h"
#include "nucleus_list.h"
#include "nucleus_node.h"
#include "nucleus_records.h"
#include "nucleus_tables.h"
#include "qelcan_handle.h"
#include "telvo_result.h"

// ---- Nets -------------------------------------------------------------------------------------
// Creates the nucleus node and attaches the controller node. STATUS_DEVICE_BUSY when the net
// still has a nucleus node. Called with the net mutex held; releases it while the controller
// attach creates the re-enable procedure (and, when a timer cannot be made, while the detach
// destroys it): the caller holds no lock taken after the net mutex.
NTSTATUS nuc_node_attach(PCAN_NODE node);
// Detaches the controller node and frees the nucleus node. STATUS_DEVICE_BUSY, with nothing
// changed, while handles are open. Releases the net mutex while it destroys the net's timers.
NTSTATUS nuc_node_detach(PCAN_NODE node);
// Stops the net's schedule when one runs. Returns 0.
NTSTATUS nuc_sched_cleanup(PCAN_NODE node);

// A net with a timestamped transmit FIFO (a CAN net). A LIN core sends from the transmit queue
// alone: a LIN net has no transmit time offset, and what comes due there goes to that queue.
inline bool nuc_has_ts_fifo(PCAN_NODE node) { return !(node->features & CAN_FEATURE_LIN); }

// ---- Handles ----------------------------------------------------------------------------------
// Sizes 1..NUC_QUEUE_SIZE_MAX.
NTSTATUS nuc_handle_open(PCAN_OPEN_HANDLE handle, PCAN_NODE node, PCNUC_HANDLE_CALLBACKS callbacks, ULONG open_flags,
                         ULONG txq_size, ULONG rxq_size);
// 0 when the close finished (slot 0 already called), STATUS_DEVICE_BUSY when it finishes later.
NTSTATUS nuc_handle_close(PCAN_OPEN_HANDLE handle);
// The final free; callers call slot 0 afterwards. Releases the net mutex while it destroys the
// handle's timers.
void nuc_handle_free(PCAN_OPEN_HANDLE handle);
// The handle opened after `handle`, the first for null; null at the end or when `handle` is
// not open on the net.
PCAN_OPEN_HANDLE nuc_handle_next(PCAN_NODE node, PCAN_OPEN_HANDLE handle);
// Walks over a handle hold it, so that its final free waits until they end; the last unhold
// finishes a close that is due (nuc_close_try_finish). The ocb may be gone after an unhold.
void nuc_handle_hold(POCB o);
void nuc_handle_unhold(PCAN_OPEN_HANDLE handle, POCB o);
// Finishes the close of a closing handle when nothing holds it and nothing is outstanding: the
// final free, then slot 0. TRUE when it did (the ocb is then gone).
BOOLEAN nuc_close_try_finish(PCAN_OPEN_HANDLE handle);
// The controller keeps the completion record of a command of the handle to finish it later, and
// answers the command with STATUS_DEVICE_BUSY: only then does nuc_ioctl report it pending (the
// same status without this is a refusal). The handle's close waits for it.
void nuc_sync_pending(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion);
// A kept command finished: slot 8 with the completion record, and the close of a closing handle
// may finish. A record the handle no longer lists (ended by nuc_sync_abort) is left alone.
void nuc_sync_done(PCAN_OPEN_HANDLE handle, PNUC_COMPLETION completion, NTSTATUS status);
// Ends every kept command of the handle with `status` (the handle closes, the board goes down):
// no caller waits for a command that may never finish.
void nuc_sync_abort(PCAN_OPEN_HANDLE handle, NTSTATUS status);

// ---- Done-queue and the controller's side -------------------------------------------------
// Next entry of the transmit queue (timestamped-transmit queue), moved to the matching in-flight
// list; null when the queue is empty.
void nuc_txq_pop(PCAN_NODE node, PNUC_MSG *msg);
void nuc_txq_ts_pop(PCAN_NODE node, PNUC_MSG *msg);
// Records an in-flight entry as finished with `status`. Returns 0.
NTSTATUS nuc_done_put(PCAN_NODE node, NTSTATUS status, PNUC_TX_ENTRY entry);
// The same, and runs the backend when the done-queue was empty. Returns 0.
NTSTATUS nuc_done_post(PCAN_NODE node, NTSTATUS status, PNUC_TX_ENTRY entry);
// Queues the buffer in `*slot` (when there is one) and puts a free receive buffer there:
// STATUS_INSUFFICIENT_RESOURCES and an empty slot when none is free. The event form runs the
// backend when the done-queue was empty.
NTSTATUS nuc_event_buf_swap(PCAN_NODE node, PNUC_MSG *slot);
NTSTATUS nuc_rx_buf_swap(PCAN_NODE node, PNUC_MSG *slot);
// Drains the done-queue: distributes receive buffers and finishes transmit entries.
void nuc_backend(PCAN_NODE node);
// Event records of the nucleus: a free receive buffer (null when none is free, and the event is
// dropped), and its hand-over to the done-queue, running the backend when the queue was empty.
PNUC_RX_ENTRY nuc_event_buf_get(PCAN_NODE node);
void nuc_event_buf_post(PCAN_NODE node, PNUC_RX_ENTRY buffer);

// ---- Transmit path ----------------------------------------------------------------------------
// Takes `*count` records through slot 2 and queues them; `*count` becomes the number accepted.
// A closing handle gets STATUS_CANCELLED.
NTSTATUS nuc_write(PCAN_OPEN_HANDLE handle, ULONG timeout_ms, PULONG count, POCB o);
// Inserts into the timed list in due order (searching from the head, or from the tail); 1 when
// the entry became the head. An entry already on a list is left alone (0).
ULONG nuc_timed_insert(PNUC_NODE nucleus, PNUC_TX_ENTRY entry);
ULONG nuc_timed_insert_tail(PNUC_NODE nucleus, PNUC_TX_ENTRY entry);
// Arms the node timer for the head of the timed list, or runs the tick at once when it is due.
void nuc_sched_timer_arm(PCAN_NODE node, ULONG64 now);
// The due-time tick: moves due timed entries on and re-arms the node timer.
void nuc_tx_schedule(PCAN_NODE node);
// Finishes one transmit entry whose completion status the controller set.
void nuc_tx_done(PCAN_NODE node, PNUC_TX_ENTRY entry);
// Milliseconds until `ticks` have passed at the net's timestamp frequency, rounded up; the
// frequency must be known (nuc_ticks_known).
ULONG64 nuc_ticks_to_ms(PNUC_NODE nucleus, ULONG64 ticks);
bool nuc_ticks_known(PNUC_NODE nucleus);

// ---- Aborts and bit rate ------------------------------------------------------------------
// Ends the handle's transmission with `status`: queued entries are removed (echoed as status
// records with local echo), in-flight ones aborted in the controller.
NTSTATUS nuc_tx_abort(PCAN_OPEN_HANDLE handle, NTSTATUS status);
// Ends a pending read with `status` and count 0. Returns 0.
NTSTATUS nuc_rx_abort(PCAN_OPEN_HANDLE handle, NTSTATUS status);
// Sets the net to no bit rate and tells the controller.
NTSTATUS nuc_baud_reset(PCAN_NODE node);
// The bit-rate state of a net without bit rate, as a fresh net has it: code, details, extended
// record and CAN FD register set (the details keep the controller's type and clock).
void nuc_bitrate_none(PCAN_NODE node);
// `count` identifiers from `first` (at least one, without wrapping) lie in one identifier class
// that a handle with `open_flags` may name: a LIN handle's 0..63, a CAN handle's 11-bit or 29-bit
// identifiers, or, for both, events.
bool nuc_id_range_valid(ULONG open_flags, ULONG first, ULONG count);
// Adds (or, with NUC_ID_DELETE, removes) `op`'s marks for `*count` identifiers from `first`; the
// range must be valid (STATUS_INVALID_PARAMETER, count 0). A failure stops the
// range: `*count` becomes the number of identifiers changed before it, counted exactly.
NTSTATUS nuc_id_range(PCAN_OPEN_HANDLE handle, ULONG op, ULONG first, PULONG count);
#define NUC_ID_DELETE 0x80000000u
#define NUC_MARK_DATA 0x01u
#define NUC_MARK_REMOTE 0x02u
#define NUC_MARK_OBJECT 0x04u
#define NUC_MARK_AUTO_ANSWER 0x08u
#define NUC_MARK_FD 0x10u

// ---- Receive side -----------------------------------------------------------------------------
// Offers a record to every handle of the net that wants it; `sender` is the handle whose frame
// was sent on the net, null for records from the bus. A LIN net hands over to the LIN form.
void nuc_rx_distribute(PCAN_NODE node, PNUC_MSG msg, PCAN_OPEN_HANDLE sender);
void nuc_rx_distribute_lin(PCAN_NODE node, PNUC_MSG msg);
// Puts a record into the handle's pending read or receive FIFO.
void nuc_fifo_put(PCAN_OPEN_HANDLE handle, PNUC_MSG msg);
// Delivers up to `*count` records of the receive FIFO through slots 6 and 5; `*count` becomes the
// number delivered now. With nothing to deliver the read stays pending (count 0), with a receive
// timeout armed when `timeout_ms` is not 0. TELVO_PENDING_READ while a read is pending;
// STATUS_CANCELLED on a closing handle.
NTSTATUS nuc_take(PCAN_OPEN_HANDLE handle, ULONG timeout_ms, PULONG count, POCB o);
// Copies the receive object of each asked identifier through slot 7, creating missing objects;
// `first_id` is the first identifier, slot 7 reads the next ones. `*count` stays as given on
// success and becomes the number of records filled on failure.
NTSTATUS nuc_take_object(PCAN_OPEN_HANDLE handle, PULONG count, ULONG first_id, POCB o);

// ---- Identifier tables --------------------------------------------------------------------
#define NUC_TABLE_TXOBJ 0u
#define NUC_TABLE_RXOBJ 1u
// Enters an object (NUC_TX_ENTRY or NUC_RX_ENTRY, by table) under its identifier: 0,
// STATUS_UNSUCCESSFUL without object, STATUS_NO_MEMORY without a page, STATUS_INVALID_PARAMETER
// when the identifier already has one (or lies outside the tables).
NTSTATUS nuc_obj_table_insert(PNUC_NODE nucleus, PVOID object, ULONG table);
// Takes it out again: 0, or STATUS_INVALID_PARAMETER when the identifier has no object.
NTSTATUS nuc_obj_table_remove(PNUC_NODE nucleus, PVOID object, ULONG table);
PNUC_TX_ENTRY nuc_txobj_lookup(PNUC_NODE nucleus, ULONG id);
PNUC_RX_ENTRY nuc_rxobj_lookup(PNUC_NODE nucleus, ULONG id);
// A free object entry of the handle (a transmit entry it owns); null when the pool is exhausted.
PNUC_TX_ENTRY nuc_obj_entry_alloc(POCB o);
// A free receive-object buffer of the net; null when the pool is exhausted.
PNUC_RX_ENTRY nuc_rxobj_alloc(PNUC_NODE nucleus);
// A cleared filter node; null when the pool is exhausted. Nodes go back to the free list.
PNUC_FILTER_NODE nuc_filter_node_alloc(PNUC_NODE nucleus);
void nuc_filter_node_free(PNUC_NODE nucleus, PNUC_FILTER_NODE node);
// The list of parties that want `id` (bit 0 already cleared), or null.
PNUC_FILTER_NODE nuc_filter_lookup(PNUC_NODE nucleus, ULONG id);
// Filter updates for one block of identifiers. `command`: marks in bits 0-4, NUC_ID_DELETE to
// remove them. `done` (may be null) receives how many identifiers of the block were changed
// before a failure, or all of them; a walk over the slots of a page stops at the first failure.
// Mid and leaf -1: the whole block.
NTSTATUS nuc_filter_update_root(PCAN_OPEN_HANDLE handle, ULONG command, ULONG first_id, ULONG root, LONG mid, LONG leaf,
                                PULONG done);
NTSTATUS nuc_filter_update_mid(PCAN_OPEN_HANDLE handle, ULONG command, ULONG first_id, PNUC_ID_PAGE mid_page,
                               ULONG mid, LONG leaf, PULONG done);
// Changes the handle's marks in the list held by `*slot` (a block of `block_size` identifiers
// from `first_id`); `page_count` is the count of the page (or root) that holds the slot.
NTSTATUS nuc_filter_list_update(PCAN_OPEN_HANDLE handle, ULONG command, PVOID *slot, ULONG first_id, ULONG block_size,
                                PULONG page_count);
// A page standing for the slot: an empty slot gives an empty page (the parent's count raised),
// a list gives 2048 copies of it. Null when the page or the nodes cannot be had.
PNUC_ID_PAGE nuc_filter_page_split(PNUC_NODE nucleus, PVOID *slot, PULONG page_count);
// Frees every page of the filter and every filter-node chunk (the last handle of the net has
// gone, or the net is detached).
void nuc_filter_release(PNUC_NODE nucleus);

// ---- Transmit objects ---------------------------------------------------------------------
// Commands of nuc_txobj_ioctl. Records come through slot 3 (message) or slot 4 (schedule).
#define NUC_TXOBJ_CMD_CREATE 0u
#define NUC_TXOBJ_CMD_ANSWER_ON 1u
#define NUC_TXOBJ_CMD_ANSWER_OFF 2u
#define NUC_TXOBJ_CMD_UPDATE 3u
#define NUC_TXOBJ_CMD_DESTROY 4u
#define NUC_TXOBJ_CMD_SCHEDULE 5u
#define NUC_TXOBJ_CMD_START 6u
#define NUC_TXOBJ_CMD_STOP 7u
#define NUC_TXOBJ_CMD_ANSWER_ONCE 8u
// Processes `*count` records (null: one); commands 6 and 7 take none and run once. `*count`
// stays as given on success and becomes the number of records done before a failure. A closing
// handle gets STATUS_CANCELLED.
NTSTATUS nuc_txobj_ioctl(PCAN_OPEN_HANDLE handle, ULONG command, PULONG count);
// Writes the counter start value into the object's data at its counter position and width and
// sets the counter range; an object without counter mode gets no counter range.
void nuc_txobj_counter_store(PNUC_TX_ENTRY object);
// A copy of a transmit object left the net's queues (sent, failed or taken off): the object that
// counted it among its copies in flight, if it still exists, counts one less.
void nuc_txobj_copy_done(PNUC_NODE nucleus, PNUC_TX_ENTRY copy);
// A running transmit object came due at `now` and was taken off the timed list: its copy, its
// counter step and its next due time.
void nuc_txobj_tick(PCAN_NODE node, PNUC_TX_ENTRY object, ULONG64 now);
// Copies in flight per transmit object beyond which the schedule makes none.
#define NUC_TXOBJ_COPIES_MAX 64u
// Free object entries kept per transmit object that may make copies (armed or scheduled), so
// that the receive and transmit paths take copies without growing the pool.
#define NUC_TXOBJ_COPY_RESERVE 2u
#define NUC_TXOBJ_RESERVE_MIN 32u
// A free object entry without growing the pool; null when none is free.
PNUC_TX_ENTRY nuc_obj_entry_take(POCB o);
// Grows the handle's object-entry pool until at least `wanted` entries are free; false when the
// pool could not grow.
bool nuc_obj_reserve(POCB o, ULONG wanted);

// ---- Bus statistics and bus load ------------------------------------------------------------
// Counts one message of the net. Kinds: NUC_STAT_RX and NUC_STAT_TX (need `msg`), the others
// none. Runs in the ring thread with the net mutex held; no allocation, no division.
#define NUC_STAT_RX 0u
#define NUC_STAT_TX 1u
#define NUC_STAT_OVERRUN 2u
#define NUC_STAT_UNUSED 3u
#define NUC_STAT_ERROR_FRAME 4u
#define NUC_STAT_TX_ABORTED 5u
void nuc_stat_count(PCAN_NODE node, const NUC_MSG *msg, ULONG kind);
// The bus-load event was enabled (some handle marks identifier 0x40000003) or disabled (none
// does): the controller's hardware filter hook tells the nucleus, which starts the bus-load
// timer with the period or cancels it.
void nuc_busload_enable(PCAN_NODE node, BOOLEAN enable);

// ---- Timer routines (take the net mutex themselves) -----------------------------------------
void nuc_sched_timer_cb(PVOID node);      // CAN_NODE
void nuc_tx_timeout_cb(PVOID handle);     // CAN_OPEN_HANDLE
void nuc_rx_timeout_cb(PVOID handle);     // CAN_OPEN_HANDLE
void nuc_busload_timer_cb(PVOID node);    // CAN_NODE
// The two halves of a handle timeout routine. The first runs as the timer expires, before the
// routine waits for the net mutex, and notes which arming of the timer expired; the second takes
// the mutex and ends the read or write only when that arming is still the current one, so a late
// expiry never ends the next read or write.
ULONG nuc_tx_timeout_arming(PCAN_OPEN_HANDLE handle);
void nuc_tx_timeout_expired(PCAN_OPEN_HANDLE handle, ULONG arming);
ULONG nuc_rx_timeout_arming(PCAN_OPEN_HANDLE handle);
void nuc_rx_timeout_expired(PCAN_OPEN_HANDLE handle, ULONG arming);
// Cancels the handle's transmit timeout. When the provider could not cancel it, one expiry may
// still come: it is counted as stale, unless the board is down and the timer cannot fire.
void nuc_tx_timer_cancel(POCB o);

// ---- Pool --------------------------------------------------------------------------------------
inline PVOID nuc_alloc(SIZE_T size) { return ExAllocatePoolWithTag(qelcan_pool_type, size, QELCAN_POOL_TAG); }
inline void nuc_free(PVOID p) { ExFreePoolWithTag(p, QELCAN_POOL_TAG); }
