// A controller layer for tests of the nucleus and of the layers above it. It implements the
// functions of qelacc_ctrl.h, records every call, keeps the entries it popped in two FIFOs
// like the board's transmit FIFOs, and lets a test complete, fail and abort transmissions and
// post received records and events, as the ring handler does.
//
// The functions of qelacc_ctrl.h run under the net mutex that the nucleus holds. The test
// actions below (fill, complete_*, deliver_aborts, post_*) act as the ring thread and take the
// net mutex themselves: call them without it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nucleus.h"
#include "qelacc_ctrl.h"

namespace ctrl_double {

struct Call {
    std::string name;  // "attach", "detach", "open", "close", "kick", "abort", "ioctl", "filter",
                       // "lin_no_response"
    ULONG value = 0;   // attach: buffer count; open: open flags; ioctl: command; filter: mark
    ULONG id = 0;      // filter: first identifier; abort: identifier of the entry
    NTSTATUS status = 0;  // abort: the status asked for
    ULONG count = 0;      // filter: identifiers in the block
    ULONG in = 0;         // ioctl: the first 32-bit word of the input, 0 without one
};

// What a command of qelacc_ctrl_ioctl answers. The default answers as the board's controller
// does: it serves the timestamp frequency and the time, accepts the bit-rate, auto-baud and
// transmit-pause commands, leaves the code conversion, bus load, statistics and bit-rate
// details to the nucleus (STATUS_NOT_SUPPORTED), and knows no other command
// (STATUS_NOT_IMPLEMENTED).
using IoctlHandler = std::function<NTSTATUS(ULONG command, PVOID in, ULONG in_len, PVOID out, PULONG out_len)>;

enum class AbortMode {
    deferred,   // the abort is recorded; deliver_aborts() completes the entries later
    immediate,  // the entry completes at once with the status (board gone, listen-only core)
};

struct NodeState {
    // Settings a test may change.
    NTSTATUS attach_result = STATUS_SUCCESS;
    NTSTATUS detach_result = STATUS_SUCCESS;
    ULONG64 ts_freq = 16000000;         // what command 2 answers
    NTSTATUS ts_freq_result = STATUS_SUCCESS;
    ULONG64 now = 0;                    // what qelacc_timestamp_get answers
    AbortMode abort_mode = AbortMode::deferred;
    size_t fifo_depth = 15;             // entries a kick takes into each FIFO
    NTSTATUS event_status = STATUS_SUCCESS;  // events are completed at once with this status
    IoctlHandler ioctl;                 // replaces the default answers when set
    // Commands the controller keeps to finish later (finish_kept): it hands their completion
    // record to the nucleus and answers STATUS_DEVICE_BUSY.
    std::vector<ULONG> keep;
    NTSTATUS filter_result = STATUS_SUCCESS;  // what the hardware filter hook answers
    // The board's units: when set, events sent are served as the timeslice unit (every net) and
    // the GPIO unit (nets with gpio_net) serve them, with their answers, and every other event
    // completes with STATUS_INVALID_PARAMETER; when clear, every event completes with event_status.
    bool event_units = false;
    bool gpio_net = false;
    ULONG gpio_pins = 0xF;     // the board's GPIO pin mask
    ULONG gpio_config = 0, gpio_out = 0, gpio_out2 = 0, gpio_in = 0;
    ULONG64 timeslice_interval = 0, timeslice_start = 0;
    bool timeslice_on = false;
    NUC_STATE_COUNTS state_counts{};   // since the last controller-state event

    // What happened.
    std::vector<Call> calls;
    std::vector<PNUC_MSG> normal;       // entries in the normal FIFO, oldest first
    std::vector<PNUC_MSG> timestamped;  // entries in the timestamped FIFO, oldest first
    std::vector<std::pair<PNUC_MSG, NTSTATUS>> aborts;  // deferred abort requests
    std::vector<NUC_MSG> sent;          // copies of what was completed with status 0, in order
    ULONG last_open_flags = 0;
    ULONG last_baud_code = 0;
    ULONG set_baud_answer = 1;          // what command 4 puts into an output buffer (1: announce)
    bool autobaud = false;              // auto-baud detection switched on by command 6
    std::vector<ULONG> fd_regsets;      // register sets of command 30, four words each
    ULONG tx_pause = 0;                 // the last value of command 38
    PNUC_MSG rx_buffer = nullptr;       // the controller's current receive buffer
    std::vector<std::pair<PCAN_OPEN_HANDLE, PNUC_COMPLETION>> kept;  // commands of `keep` not finished

    size_t count(const std::string &name) const;
};

// Zeroes `node` and makes it a net of this controller as the frame creates one: a CAN core at
// 80 MHz with `features`, the default time offset and its mutex ready; the nucleus is not attached.
void init_node(CAN_NODE &node, ULONG features = 0);

// The state of a net's controller; created on first use.
NodeState &state(PCAN_NODE node);
// Forgets every net's state (between tests), or one net's (a new net at a reused address).
void reset();
void forget(PCAN_NODE node);

// Takes queued entries into the FIFOs as a kick does (the timestamped FIFO first).
void fill(PCAN_NODE node);
// Completes the oldest entry of a FIFO with `status` as a transmit-done or abort message does,
// runs the backend and refills the FIFOs. False when the FIFO was empty.
bool complete_next(PCAN_NODE node, NTSTATUS status = STATUS_SUCCESS, bool timestamped = false);
// Completes everything in both FIFOs, refilling until the queues are empty; the number done.
size_t complete_all(PCAN_NODE node, NTSTATUS status = STATUS_SUCCESS);
// Completes every deferred abort request with its status.
size_t deliver_aborts(PCAN_NODE node);
// Finishes every kept command with `status`, as the controller does when it is done with them;
// the number finished.
size_t finish_kept(PCAN_NODE node, NTSTATUS status = STATUS_SUCCESS);
// Posts a received record through the controller's receive buffer and runs the backend.
// STATUS_INSUFFICIENT_RESOURCES when the nucleus had no buffer to give (the record is dropped).
NTSTATUS post_rx(PCAN_NODE node, const NUC_MSG &msg);
// The same for an event record, through nuc_event_buf_swap.
NTSTATUS post_event(PCAN_NODE node, const NUC_MSG &msg);
// Messages of the ring handler that count in the bus statistics: an overrun (counted, and
// counted for the next controller-state event), a bus error with its error-capture event, and a
// controller-state event with the counts since the previous one.
void post_overrun(PCAN_NODE node);
NTSTATUS post_error_capture(PCAN_NODE node, ULONG status_word, UCHAR capture, UCHAR rx_errors, UCHAR tx_errors);
NTSTATUS post_ctrl_state(PCAN_NODE node, ULONG bus_state);

}  // namespace ctrl_double
