#include "ctrl_standin.h"

#include <cstring>

#include "nucleus.h"
#include "qelacc_regs.h"

#define STANDIN __attribute__((weak))

namespace qelacc_test {
namespace {

std::mutex &log_lock() {
    static std::mutex m;
    return m;
}
std::vector<StandinCall> &log() {
    static std::vector<StandinCall> calls;
    return calls;
}

[[maybe_unused]] void record(const char *name, PCAN_NODE node, ULONG a = 0, ULONG b = 0) {
    std::lock_guard guard(log_lock());
    log().push_back({name, node, a, b});
}

}  // namespace

std::vector<StandinCall> standin_calls() {
    std::lock_guard guard(log_lock());
    return log();
}

size_t standin_count(const std::string &name) {
    std::lock_guard guard(log_lock());
    size_t n = 0;
    for (const auto &c : log()) n += c.name == name;
    return n;
}

void standin_reset() {
    std::lock_guard guard(log_lock());
    log().clear();
}

}  // namespace qelacc_test

using qelacc_test::record;

