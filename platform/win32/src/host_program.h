// Which machine host program a program starts when no host runs for its state directory, and
// what it says when it can reach none.
#pragma once

#include <filesystem>
#include <string>

namespace sim::win32::host_program {

// The host program to start. A program named by $K719_MACHINE_PROGRAM, or else by the setting
// (set_machine_host_program), is the only one tried. Otherwise the first k719-machine that is
// there: beside the running program; in the bin/ directory of the prefix that the library
// carrying this code was installed to, found from where the library lies now (the host that its
// build tree builds instead, for a library that runs from its build tree); in the PATH. Empty
// when there is none: where it looked is then reported (report).
std::filesystem::path find(const std::filesystem::path &setting, const std::filesystem::path &state_dir);

// Tells the user on stderr why the machine host could not be reached; the same text is told
// once in a process, however often its calls try again.
void report(const std::string &text);

}  // namespace sim::win32::host_program
