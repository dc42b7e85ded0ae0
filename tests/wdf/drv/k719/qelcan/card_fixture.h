// Cards of the driver over the controller double, for tests that open nets as the API library
// does ("\\.\CAN%X\%X" through the user-mode stand-in). boot() starts the driver and, for each
// card, does what device add and hardware preparation do: the card device "\Device\CAN%X"
// with the file-object callbacks and the request queue of the dispatcher, the nets attached
// over the controller double, their links "\DosDevices\CAN%X", and the working state.
//
// This header uses no platform types, so user-mode tests can include it beside windows.h. The
// net controls below act as the board's ring thread and take the net mutex themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "telvo_types.h"

namespace qelcan_fixture {

// Feature words of a net besides the card flags (0x8E2) and the nucleus's own bits (0x718).
inline constexpr uint32_t kClassicNet = 0;
inline constexpr uint32_t kFdNet = CAN_FEATURE_FD;
inline constexpr uint32_t kLinNet = CAN_FEATURE_LIN;

struct CardLayout {
    uint32_t base_net = 0;
    std::vector<uint32_t> nets = {kFdNet, kClassicNet};  // one feature word per net, index 0..7
    uint32_t serial = 0x010004D2;                        // "AB1234"
    const char *board_id = "CAN_PCIE719";
    uint32_t fw_major = 1, fw_minor = 0, fw_build = 12;
    uint32_t hw_major = 1, hw_minor = 0, hw_build = 15;
};

struct MachineLayout {
    std::vector<CardLayout> cards = {CardLayout{}};
    uint32_t mode_flags = 0;  // the driver-wide mode word (0x1000000 smart suspend)
};

// Starts the driver and adds the cards; false when any step failed. One machine at a time.
bool boot(const MachineLayout &layout = {});
// Removes the cards and unloads the driver. The nets are detached first when no file of the
// card is open any more; close every handle before.
void shutdown();
bool booted();
// The machine of a test that opens device paths: boot(layout) runs at the first open (the
// user-mode stand-in's boot hook), `booted` telling how it went; both must outlive the machine.
// end_machine() takes the hook away and shuts the machine down; it returns the blocks of the
// driver's pool left then (0 when the driver gave back all it took).
void boot_on_first_open(const MachineLayout &layout, bool &booted);
uint64_t end_machine();

// ---- Nets, by net number --------------------------------------------------------------------
// Sets a nominal bit rate (baud code, default index 2) and, for CAN FD, a data-phase word, as a
// bit-rate command would, without the controller.
void set_bitrate(uint32_t net, uint32_t code = 2, uint32_t fd_data = 0x7FFFFFFF);
// The net's state word (bits 0-1 mark it unusable).
void set_net_state(uint32_t net, uint32_t state);
uint32_t net_mode(uint32_t net);
uint32_t net_features(uint32_t net);
// Handles open on the net in the nucleus.
uint32_t nucleus_handles(uint32_t net);
// Entries on the net's transmit queue that the controller has not taken yet.
size_t queued(uint32_t net);

// The controller double of the net.
// Aborts complete at once (as on a board that is gone or listens only), or wait for deliver_aborts.
void set_abort_immediate(uint32_t net, bool immediate);
size_t complete_all(uint32_t net, int32_t status = 0);
bool complete_next(uint32_t net, int32_t status = 0);
size_t deliver_aborts(uint32_t net);
// Entries in the double's transmit FIFOs.
size_t in_flight(uint32_t net);
std::vector<CanFrameX> sent(uint32_t net);
// A received record posted through the controller's receive buffer.
int32_t post_rx(uint32_t net, const CanFrameX &frame);
// Puts a record into the pending read or the receive FIFO of every handle open on the net, as
// the receive distribution does for a handle that wants it (the handle's acceptance applies).
void put(uint32_t net, const CanFrameX &frame);
// Runs `body` with the net mutex held, as the ring thread holds it; inside it use the _locked
// forms only.
void with_net_locked(uint32_t net, const std::function<void()> &body);
void put_locked(uint32_t net, const CanFrameX &frame);
// Whether a pending read of a handle of the net has been asked to cancel.
bool read_cancel_requested_locked(uint32_t net);
// Answers the controller commands of the net; null restores the double's answers.
using ControllerCommand = std::function<int32_t(uint32_t command, void *in, uint32_t in_len, void *out, uint32_t *out_len)>;
void set_controller_commands(uint32_t net, ControllerCommand handler);
size_t controller_calls(uint32_t net, const std::string &name);
// Commands the net's controller keeps to finish later (answered busy with the caller's completion
// record kept); kept_commands counts those not finished, finish_kept finishes them with a status.
// A new list forgets the commands kept before.
void keep_controller_commands(uint32_t net, const std::vector<uint32_t> &commands);
size_t kept_commands(uint32_t net);
size_t finish_kept(uint32_t net, int32_t status = 0);
// The controller's report while auto-baud runs, as the ring thread makes it: a bus error at the
// current candidate (non-zero) or a frame (0). The nucleus's answer.
int32_t autobaud_step(uint32_t net, uint32_t error);
// Whether the controller's auto-baud detection is switched on, and the last code it was given.
bool autobaud_detecting(uint32_t net);
uint32_t controller_baud_code(uint32_t net);

// ---- Cards, by index in MachineLayout::cards ------------------------------------------------
void set_board_down(size_t card, bool down);
void set_compatibility(size_t card, uint16_t state);
int32_t card_open_count(size_t card);
// Keep-awake registrations held in the system.
size_t power_registrations();
// Files of the card device open now.
size_t open_files(size_t card);
// Device-control requests sent to the driver and not completed.
size_t outstanding_requests();
// The driver-wide trace mask.
uint32_t trace_mask();
// Pool blocks of the driver's tag not freed.
uint64_t driver_pool_blocks();

}  // namespace qelcan_fixture
