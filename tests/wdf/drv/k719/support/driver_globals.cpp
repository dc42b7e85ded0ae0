#include "driver_globals.h"

#include "osif.h"
#include "qelcan_globals.h"

namespace morvek_test {
namespace {

// The values as the program was loaded: all of them are constants the loader put in place, read
// here before any test runs.
struct Globals {
    ULONG trace_mask = osif_trace_mask;
    LONG thread_priority = osif_thread_priority;
    UCHAR device_irql = osif_device_irql;
    WDFDEVICE parent_device = osif_parent_device;
    ULONG mode_flags = qelcan_mode_flags;
    LONG card_count = qelcan_card_count;
    POOL_TYPE pool_type = qelcan_pool_type;
    LONG perf_shift = qelcan_perf_shift;
    ULONG timer_resolution = qelcan_timer_resolution;
    OSIF_TIMER_OPS timer_ops = osif_timer_ops;
};
const Globals kAtLoad;

}  // namespace

void reset_driver_globals() {
    osif_trace_mask = kAtLoad.trace_mask;
    osif_thread_priority = kAtLoad.thread_priority;
    osif_device_irql = kAtLoad.device_irql;
    osif_parent_device = kAtLoad.parent_device;
    qelcan_mode_flags = kAtLoad.mode_flags;
    qelcan_card_count = kAtLoad.card_count;
    qelcan_pool_type = kAtLoad.pool_type;
    qelcan_perf_shift = kAtLoad.perf_shift;
    qelcan_timer_resolution = kAtLoad.timer_resolution;
    osif_timer_ops = kAtLoad.timer_ops;
}

}  // namespace morvek_test
