// The kernel side of the full-load program: a simulated machine of two boards with four CAN cores
// each, core k of both boards on CAN bus k (wire time on), and the driver's own receive path
// measured alone. The header uses no platform types, so that the program's user-mode side can
// include it.
#pragma once

#include <cstdint>
#include <string>

namespace qelacc_bench {

inline constexpr unsigned kLoadBuses = 4;
// Nets of core k on board 0 and board 1 (each board's base net is 8 times its card index).
inline constexpr uint32_t load_net(unsigned board, unsigned core) { return board * 8 + core; }

// Boots the machine; false when a board's device did not start.
bool boot_load_machine();
void shut_down_load_machine();
// The board's timestamp counter now (ticks) and its frequency.
uint64_t board_timestamp(unsigned board);
uint64_t board_timestamp_hz(unsigned board);
// Bus k's wire time used so far (frames and errors, ns) and its good frames.
struct BusUse {
    uint64_t busy_ns = 0;
    uint64_t frames = 0;
};
BusUse bus_use(unsigned bus);
// Where the boards lost what they had: ring messages dropped while a ring was full, and the
// lines of the boards' logs (a frame written into a full transmit FIFO, for one).
struct BoardLosses {
    uint64_t ring_messages_dropped = 0;
    uint64_t log_lines = 0;
    std::string first_line;
};
BoardLosses board_losses();

// CPU time per received frame of the driver alone: ring messages of classic 8-byte frames as
// the FPGA writes them, decoded by the ring handler in batches of 64, distributed into a
// handle's receive FIFO and taken out, in this thread without the simulated board.
double driver_receive_cpu_us_per_frame();

}  // namespace qelacc_bench
