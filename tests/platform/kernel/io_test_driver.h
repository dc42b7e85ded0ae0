// Kernel-side access to the test driver of io_test_device.h, for tests that change how it
// answers requests.
#pragma once

#include <functional>

#include "io_test_device.h"
#include "wdf.h"

namespace io_test {

WDFDEVICE device();
WDFQUEUE queue();

// Returns true when it handled the request.
using IoctlHook = std::function<bool(WDFQUEUE, WDFREQUEST, size_t output_length, size_t input_length, ULONG code)>;
void set_ioctl_hook(IoctlHook hook);
using StopHook = std::function<void(WDFQUEUE, WDFREQUEST, ULONG action_flags)>;
void set_stop_hook(StopHook hook);

// Each request's context holds this mark, set when the request was presented.
struct REQUEST_MARK {
    ULONG presented;
};
REQUEST_MARK *request_mark(WDFREQUEST request);

}  // namespace io_test
