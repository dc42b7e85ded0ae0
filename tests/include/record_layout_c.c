/* Sizes and offsets of the shared records as a C compiler lays them out; the C++ side of
 * the test compares them, so a program written in C exchanges the same bytes. */
#include <stddef.h>

#include "k719_ioctl.h"
#include "telvo.h"

#define ROW(type, member) {#type "." #member, offsetof(type, member), sizeof(type)}

struct CLayoutRow {
    const char* what;
    size_t offset;
    size_t size;
};

const struct CLayoutRow k719_c_layout[] = {
    ROW(CanFrame, data),
    ROW(CanFrameT, timestamp),
    ROW(CanFrameX, timestamp),
    ROW(CanEvent, data),
    ROW(CanStatusInfo, features),
    ROW(CanBitrateX, data),
    ROW(CanQueueSizes, rx_size),
    ROW(CanTimeouts, read_timeout),
    ROW(CanIdRange, last),
    ROW(CanIdRegion, count),
    ROW(CanAcceptance, id_class),
    ROW(NUC_BITRATE_INFO, reg),
    ROW(CanTxSchedule, counter_end),
    ROW(CanStatusRequest, u.status.unchanged),
    ROW(CanDebugCommand, u.page.data),
    ROW(CanBoardInfo, io_count),
    ROW(CanBusCounters, bit_count),
    ROW(CanTsCalib, perf_after),
    ROW(CanTsCalib2, perf_interpolated),
    ROW(CanIoPort, reserved2),
    ROW(CanEiInfo, reserved),
    ROW(CanEiConfig, reserved5),
    {NULL, 0, 0},
};
