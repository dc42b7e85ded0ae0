// The machine's system event log as readable lines.
#pragma once

#include <string>

#include "k719sim/event_log.h"

namespace sim::host {

// "time  source  identifier  message" of one entry.
std::string event_line(const sim::eventlog::Entry &entry);
// Prints every entry of the state directory's log; the exit code.
int print_event_log();

}  // namespace sim::host
