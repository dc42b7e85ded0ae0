// One device-control request of the driver back end.
#pragma once

#include "library.h"

namespace telvo {

struct DeviceRequest {
    DWORD code;
    void *input;
    DWORD input_length;
    void *output;
    DWORD output_length;
};

// Issues the request on the caller's overlapped record when one is given (a request that stays
// pending then gives TELVO_IO_PENDING), else on the thread's own record and waits for it. *bytes
// receives the bytes returned (0 while pending). Returns 0 or the error as the library reports
// it; an error in making the thread's record is returned as the platform gave it.
uint32_t device_request(HANDLE device, const DeviceRequest &request, OVERLAPPED *caller, DWORD *bytes);

}  // namespace telvo
