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

// The time limit of a read or write, which the driver ends itself after that many milliseconds
// (the handle's timeout; 0 for none), and the result it ends with then.
struct TimeLimit {
    uint32_t milliseconds = 0;
    uint32_t result = TELVO_SUCCESS;
};

// Issues the request on the caller's overlapped record when one is given (a request that stays
// pending then gives TELVO_IO_PENDING), else on the thread's own record and waits for it. *bytes
// receives the bytes returned (0 while pending). Returns 0 or the error as the library reports
// it; an error in making the thread's record is returned as the platform gave it.
//
// A request with a time limit is waited for that long and a grace of one second more, both
// counted from the moment it is issued: a request that is not answered by then is cancelled, and when the cancel ended it, the call gives the limit's result
// with no bytes, as though the driver had ended it, so that the call keeps its limit whatever
// holds the answer back.
uint32_t device_request(HANDLE device, const DeviceRequest &request, OVERLAPPED *caller, DWORD *bytes,
                        TimeLimit limit = {});

}  // namespace telvo
