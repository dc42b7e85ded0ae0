#include <atomic>

#include "k719sim/kernel_control.h"
#include "wpp_trace.h"

namespace {
std::atomic<PDRIVER_OBJECT> g_registered{nullptr};
}

void WppInitTracing(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING) { g_registered.store(DriverObject); }

void WppCleanupTracing(PDRIVER_OBJECT DriverObject) { g_registered.compare_exchange_strong(DriverObject, nullptr); }

namespace sim::kernel {
bool tracing_registered() { return g_registered.load() != nullptr; }
}  // namespace sim::kernel
