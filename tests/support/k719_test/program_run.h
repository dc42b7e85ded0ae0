// Programs started as a person starts them, by a shell command line: their exit status and what
// they printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace k719_test {

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the program did not end by itself
    std::string out;  // standard output (and whatever the command line sends there)
};

inline ProgramRun run_program(const std::string &command) {
    ProgramRun r;
    std::FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    const int status = pclose(p);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

}  // namespace k719_test
