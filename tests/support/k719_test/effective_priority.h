// The host's scheduling priority of a thread as it stands, lent priority included (lower runs
// first; ordinary threads at nice 0 stand at 20).
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace k719_test {

inline int effective_priority(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
    std::string field;
    for (int i = 3; i <= 18 && fields >> field; ++i) {
    }
    return std::stoi(field);  // field 18
}

}  // namespace k719_test
