#include "qelcan_globals.h"

ULONG osif_trace_mask = 0;
LONG osif_thread_priority = 16;
UCHAR osif_device_irql = 0;
WDFDEVICE osif_parent_device = nullptr;
ULONG qelcan_mode_flags = 0;
volatile LONG qelcan_card_count = -1;
POOL_TYPE qelcan_pool_type = NonPagedPool;
LONG qelcan_perf_shift = 0;
ULONG qelcan_timer_resolution = 0;
