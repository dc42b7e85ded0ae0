#include "device_request.h"

#include <algorithm>
#include <chrono>

#include "thread_overlapped.h"

namespace telvo {
namespace {

// How long after a request's own time limit the library still waits for the driver to end it.
// The driver ends the request at its limit on its timer; what is left is the answer's way back
// to this thread, a matter of milliseconds also on a machine busy on every core. A request whose
// answer comes no sooner than a whole second later is held by something that would hold it
// longer still (a debugger that stopped the driver's side, say).
constexpr DWORD kGrace = 1000;

// Waits for the request on the thread's own record until its limit and the grace have passed
// since it was issued (the time the platform took to take the request counts); *gave_up when the
// wait ran out and the request was cancelled.
BOOL wait_own(HANDLE device, OVERLAPPED *overlapped, DWORD *bytes, TimeLimit limit,
              std::chrono::steady_clock::time_point issued, bool *gave_up) {
    const uint64_t patience = uint64_t{limit.milliseconds} + kGrace;
    if (limit.milliseconds == 0 || patience >= INFINITE) return GetOverlappedResult(device, overlapped, bytes, TRUE);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - issued);
    const DWORD left = static_cast<DWORD>(patience - std::min<uint64_t>(patience, static_cast<uint64_t>(spent.count())));
    if (GetOverlappedResultEx(device, overlapped, bytes, left, FALSE)) return TRUE;
    if (GetLastError() != WAIT_TIMEOUT) return FALSE;
    // The cancel finds nothing when the request ended meanwhile: its result is the request's.
    *gave_up = CancelIoEx(device, overlapped) != FALSE;
    return GetOverlappedResult(device, overlapped, bytes, TRUE);
}

}  // namespace

uint32_t device_request(HANDLE device, const DeviceRequest &request, OVERLAPPED *caller, DWORD *bytes,
                        TimeLimit limit) {
    *bytes = 0;
    OVERLAPPED *overlapped = caller;
    if (!overlapped) {
        DWORD error = 0;
        overlapped = thread_overlapped(&error);
        if (!overlapped) return error;
    }
    const auto issued = std::chrono::steady_clock::now();
    if (DeviceIoControl(device, request.code, request.input, request.input_length, request.output,
                        request.output_length, bytes, overlapped))
        return TELVO_SUCCESS;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING && !caller) {
        bool gave_up = false;
        if (wait_own(device, overlapped, bytes, limit, issued, &gave_up)) return TELVO_SUCCESS;
        error = GetLastError();
        if (gave_up && error == ERROR_OPERATION_ABORTED) {
            *bytes = 0;
            return limit.result;
        }
    }
    if (error == ERROR_IO_PENDING) *bytes = 0;
    return map_error(error);
}

}  // namespace telvo
