// The machine's registry as programs reach it through the host (host_protocol.h, Kind::registry):
// the same registry the machine's driver reads and writes.
#pragma once

#include <cstdint>
#include <vector>

#include "k719sim/host_protocol.h"

namespace sim::host {

// Carries out a program's registry request on the machine's registry: the reply, with the data
// that follows it in *data (kept by the caller from one request to the next). False when the
// message is no registry request (its lengths do not add up); the connection then ends.
bool serve_registry(const uint8_t *payload, uint32_t length, RegistryReply *reply, std::vector<uint8_t> *data);

}  // namespace sim::host
