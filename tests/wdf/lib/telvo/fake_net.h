// A small stand-in driver for the library's tests: one card "\Device\CAN0" with two nets (links
// CAN0 and CAN1) that answers the device-control contract from a simple model: the open sequence
// with its gates, status, timeouts, frames looped back between the handles of a net, pending
// reads and, on request, pending writes. Every request is logged; any request code can be made
// to answer with a given status instead. This header uses no platform types, so user-mode tests
// include it beside windows.h.
#pragma once

#include <cstdint>
#include <vector>

namespace fake_net {

struct Options {
    uint16_t driver_version = 0x4201;
    int32_t send_accept = -1;   // frames a send or write accepts at most (-1: all)
    bool hold_writes = false;   // writes stay pending until complete_write
};

struct Logged {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output_length;
    uint32_t net;
};

// Installs the machine with the fake driver (it boots on the first device open) and removes it.
void install_machine(const Options &options = {});
void uninstall_machine();
void set_options(const Options &options);

// The request code completes with the status and the returned bytes instead of its model (the
// output buffer is filled with `fill` first).
void set_reply(uint32_t code, int32_t status, uint32_t information = 0, uint8_t fill = 0);
void clear_replies();

std::vector<Logged> log();
std::vector<uint32_t> codes();  // the logged request codes in order
void clear_log();

size_t open_files();    // file objects created and not yet cleaned up
size_t pending_reads();
size_t pending_writes();
// Completes the oldest pending write with the status and the number of frames sent.
bool complete_write(int32_t status, uint32_t frames);
// Puts a received frame into the receive queue of every open handle of the net.
void receive(uint32_t net, uint32_t id, uint8_t len, uint8_t first_byte);

}  // namespace fake_net
