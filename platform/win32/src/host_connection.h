// Requests to the machine host that name no file, on the calling thread's connection
// (host_client.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "k719sim/host_protocol.h"

namespace sim::win32 {

// Sends the message (its fixed part and variable bytes in one) on the calling thread's connection
// to the machine host, which is connected to (and started) when needed, and reads the answer: of
// the same kind, with at least `answer_fixed` bytes, copied into *answer. False when no host could
// be reached or it gave no answer.
bool host_call(sim::host::Kind kind, const void *message, size_t length, size_t answer_fixed,
               std::vector<uint8_t> *answer);

}  // namespace sim::win32
