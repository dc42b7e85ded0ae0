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

void record(const char *name, PCAN_NODE node, ULONG a = 0, ULONG b = 0) {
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

// ---- LIN rings -----------------------------------------------------------------------------------
STANDIN void lin_ring_dpc(PVOID) { record("lin_ring", nullptr); }

// ---- What the nucleus calls that the LIN core and the error-injection units answer -------------
STANDIN void qelacc_lin_no_response(PCAN_NODE node) { record("lin_no_response", node); }

STANDIN void qelacc_ei_release(PCAN_NODE node, PCAN_OPEN_HANDLE) { record("ei_release", node); }
