// Controls of the frame machine for tests that open nets from user mode: this header uses no
// platform types, so it can sit beside windows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace frame_client {

// Installs a machine with the driver's own frame and `boards` default K719 boards and boots it;
// the driver's start status.
int32_t boot(size_t boards = 1);
// What a board's information block says, where a test needs another value than the default's.
struct BoardInfo {
    std::string serial_number = "AB001234";
    uint8_t min_updater_version = 1;
};
// The same with one board per entry.
int32_t boot_boards(const std::vector<BoardInfo> &boards);
void shutdown();
void uninstall();
// Power: targets 2 (D1), 3 (D2), 4 (D3), 6 (prepare for hibernation).
int32_t suspend(int target);
int32_t resume();
int32_t rebalance(size_t slot);
void surprise_remove(size_t slot);
// The board stops answering without a removal event: its registers read all ones, it does no
// DMA and raises no interrupt.
void board_dies(size_t slot);
bool device_present(size_t slot);
// The board of a slot writes nothing more into one of its rings (ring 1 serves the first CAN
// net) and keeps what it would write back, until released; a reset of the board drops it.
void hold_ring(size_t slot, unsigned ring, bool hold);

uint32_t card_power_state(size_t slot);
bool board_down(size_t slot);
// Whether the controller of a net (by net number) reaches its core through the card's current
// mapping of the board window.
bool net_in_window(uint32_t net);
// Entries of a net (by net number) in its controller's transmit FIFOs.
size_t in_flight(uint32_t net);
// Whether a handle of a net (by net number) has a read waiting for a frame.
bool read_pending(uint32_t net);
// Transmit entries of a net (by net number) that its nucleus counts as handed to the controller
// (its in-flight lists).
size_t entries_in_flight(uint32_t net);
// What a net (by net number) holds of transmit entries, for a failure's message: the entries in
// its queues and in-flight lists, in its FIFO descriptors, and each handle's submitted and done
// counts.
std::string net_report(uint32_t net);
// Takes every receive buffer of a net (by net number) that is not in use away, the controller's
// current one included, or gives them back: nothing the board reports can be received meanwhile.
void hold_receive_buffers(uint32_t net, bool hold);
// A test node on the CAN bus of the default board's CAN cores (500 kbit/s, acknowledging); it
// leaves the bus at shutdown and uninstall.
void peer_attach();
void peer_detach();
// Sends a classic data frame of `len` bytes (bytes id + i); peer_wait_sent waits until `count`
// frames of the peer have left.
void peer_send(uint32_t id, uint8_t len);
bool peer_wait_sent(size_t count);
// Waits until the peer has seen `count` frames of others; the identifiers of those it saw.
bool peer_wait_received(size_t count);
std::vector<uint32_t> peer_received_ids();

size_t io_mappings();
uint64_t driver_pool_blocks();
size_t live_system_threads();

// Whether the kernel's lock checker watches the driver's locks in this build.
bool lock_checker_on();
// Runs the bus-load timer routine of a net (by net number) in this thread while the thread holds
// the timestamp mutex of the net's card, as a driver path that took that mutex first would: a
// fault planted for the lock checker.
void busload_routine_under_timestamp_mutex(uint32_t net);

}  // namespace frame_client
