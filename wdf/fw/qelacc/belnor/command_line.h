// The command line "[-f] net-number".
#pragma once

#include <cstdint>
#include <cstdio>

namespace belnor {

struct CommandLine {
    bool force = false;  // -f: no interactive confirmation
    uint32_t net = 0;    // logical net number 0..255
};

// Reads the arguments after the program name. On a usage error prints the messages and the
// usage on `out` and gives false.
bool parse_command_line(int argc, char **argv, CommandLine *line, std::FILE *out);

void print_usage(std::FILE *out);

}  // namespace belnor
