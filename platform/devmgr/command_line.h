// The command line of k719-devmgr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devmgr {

// A setting to change through the pages, as NAME=VALUE (the value decimal or 0x hexadecimal).
struct Change {
    std::string name;
    uint32_t value = 0;
};

struct Options {
    std::string out = "devmgr-pages";  // where the drawings and the index go
    std::optional<std::string> state_dir;
    std::optional<size_t> board;  // the board the changes go to (index in the machine)
    bool reduced = false;         // ask the provider's second entry (the reduced page)
    std::vector<Change> changes;
    bool help = false;
};

// The options, or an error text.
struct Parsed {
    Options options;
    std::string error;
};
Parsed parse_command_line(int argc, const char *const *argv);
std::string usage();

}  // namespace devmgr
