#include <cstdio>

#include "device_request.h"
#include "driver_backend.h"
#include "handle_timeouts.h"
#include "k719_ioctl.h"

namespace telvo {
namespace {

// A setup request: input only, issued without an overlapped record; the driver completes it
// before returning.
bool setup(HANDLE device, DWORD code, void *input, DWORD length) {
    DWORD bytes = 0;
    return DeviceIoControl(device, code, input, length, nullptr, 0, &bytes, nullptr) != FALSE;
}

}  // namespace

void format_device_path(uint32_t net, char (&path)[32]) {
    std::snprintf(path, sizeof path, CAN_DEVICE_PATH_FORMAT, static_cast<unsigned>(net), static_cast<unsigned>(net));
}

uint32_t canDevOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                    int32_t rxtimeout, CanHandleRecord *record) {
    record->ops = &driver_backend();
    char path[32];
    format_device_path(net, path);
    HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    record->device = device;
    if (device == INVALID_HANDLE_VALUE) return map_error(GetLastError());

    DWORD error = ERROR_SUCCESS;
    CanQueueSizes queues{txqueuesize, rxqueuesize};
    CanTimeouts timeouts{txtimeout, rxtimeout};
    if (!setup(device, CAN_IOC_SET_QUEUES, &queues, sizeof queues) || !setup(device, CAN_IOC_SET_MODE, &mode, sizeof mode) ||
        !setup(device, CAN_IOC_SET_TIMEOUTS, &timeouts, sizeof timeouts)) {
        error = GetLastError();
    } else {
        keep_timeouts(record, txtimeout, rxtimeout);
        CanStatusInfo status{};
        const uint32_t result = record->ops->status(record, &status);
        if (result != TELVO_SUCCESS)
            error = result;
        else if (status.drv_version < CAN_DRIVER_VERSION_MIN)
            error = TELVO_INVALID_DRIVER;
    }
    if (error == ERROR_SUCCESS) return TELVO_SUCCESS;
    CloseHandle(device);
    record->device = INVALID_HANDLE_VALUE;  // a plug-in may get the record next: leave no closed handle in it
    record->backend = 0;                    // nor the back end's word
    return map_error(error);
}

uint32_t canDevClose(CanHandleRecord *record) {
    if (CloseHandle(record->device)) return TELVO_SUCCESS;
    return map_error(GetLastError());
}

}  // namespace telvo
