#include "device_request.h"

#include "thread_overlapped.h"

namespace telvo {

uint32_t device_request(HANDLE device, const DeviceRequest &request, OVERLAPPED *caller, DWORD *bytes) {
    *bytes = 0;
    OVERLAPPED *overlapped = caller;
    if (!overlapped) {
        DWORD error = 0;
        overlapped = thread_overlapped(&error);
        if (!overlapped) return error;
    }
    if (DeviceIoControl(device, request.code, request.input, request.input_length, request.output,
                        request.output_length, bytes, overlapped))
        return TELVO_SUCCESS;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING && !caller) {
        if (GetOverlappedResult(device, overlapped, bytes, TRUE)) return TELVO_SUCCESS;
        error = GetLastError();
    }
    if (error == ERROR_IO_PENDING) *bytes = 0;
    return map_error(error);
}

}  // namespace telvo
