// Driver-wide variables. Each exists once, has no lock and is written only by driver start,
// device add, hardware preparation and the trace-mask command; everything else reads them.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#define QELCAN_POOL_TAG 'CLEQ'  // "QELC" as the pool shows it

// Bits of qelcan_mode_flags.
#define QELCAN_MODE_SMART_DISCONNECT 0x00000080u
#define QELCAN_MODE_SMART_SUSPEND 0x01000000u
#define QELCAN_MODE_TIMESTAMP_SOF 0x20000000u

extern ULONG osif_trace_mask;
extern LONG osif_thread_priority;
extern UCHAR osif_device_irql;
extern WDFDEVICE osif_parent_device;
extern ULONG qelcan_mode_flags;
extern volatile LONG qelcan_card_count;
extern POOL_TYPE qelcan_pool_type;
extern LONG qelcan_perf_shift;
extern ULONG qelcan_timer_resolution;
