#include "frame_machine.h"

#include "ctrl_double/ctrl_double.h"
#include "osif.h"
#include "qelcan_globals.h"

namespace frame_test {

void reset_driver_globals() {
    osif_trace_mask = 0;
    osif_thread_priority = 16;
    osif_device_irql = 0;
    osif_parent_device = nullptr;
    qelcan_mode_flags = 0;
    qelcan_card_count = -1;
    qelcan_pool_type = NonPagedPool;
    qelcan_perf_shift = 0;
    qelcan_timer_resolution = 0;
    ctrl_double::reset();  // the controller layer of every net
    osif_timer_ops = OSIF_TIMER_OPS{osif_timer_create, osif_timer_destroy, osif_timer_set, osif_timer_remaining};
}

}  // namespace frame_test
