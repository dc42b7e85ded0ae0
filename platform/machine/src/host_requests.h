// What the programs ask of the machine host on a connection once it said hello: open, close,
// control and cancel on the machine's files, the machine's registry (host_registry.h), and
// leave (host_protocol.h says what travels).
#pragma once

#include <cstdint>
#include <memory>

#include "host_server.h"
#include "k719sim/host_protocol.h"
#include "k719sim/host_socket.h"

namespace sim::host {

// Carries out the message, read by `reader`, and answers it, in the connection's thread (a
// control request that goes on is answered by its completion). False when it is no message of its
// kind (its lengths do not add up) or of no kind a program sends: the connection then ends.
bool serve_message(const std::shared_ptr<Server::Connection> &c, const MessageReader &reader, const Header &header,
                   const uint8_t *payload);

}  // namespace sim::host
