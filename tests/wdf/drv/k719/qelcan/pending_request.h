// An overlapped device-control request that a test issues and leaves in flight: its OVERLAPPED
// record and buffer, how the issue went, and the waits for its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "windows.h"

namespace pending_request {

struct Pending {
    OVERLAPPED o{};
    std::vector<uint8_t> buffer;
    BOOL issued = FALSE;  // ended at once
    DWORD issue_error = 0;
    HANDLE file = nullptr;  // set while the request may still be pending

    Pending() { o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    // A test that failed early leaves its request pending while the handle is still open; the
    // request must end before its OVERLAPPED and buffer go away.
    ~Pending() {
        if (file && !finished()) {
            CancelIoEx(file, &o);
            if (WaitForSingleObject(o.hEvent, 60000) != WAIT_OBJECT_0) {
                std::fprintf(stderr, "a pending request did not end when cancelled\n");
                std::abort();
            }
        }
        CloseHandle(o.hEvent);
    }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;

    bool pending() const { return !issued && issue_error == ERROR_IO_PENDING; }
    bool finished() const { return WaitForSingleObject(o.hEvent, 0) == WAIT_OBJECT_0; }
    // Waits for the end: the error number (0 on success) and the bytes.
    DWORD wait(HANDLE h, DWORD *bytes) {
        DWORD n = 0;
        BOOL ok = GetOverlappedResult(h, &o, &n, TRUE);
        if (bytes) *bytes = n;
        return ok ? 0 : GetLastError();
    }
    // Waits for the end without the file handle (which may be closed): the driver's status.
    uint32_t status() const {
        WaitForSingleObject(o.hEvent, INFINITE);
        return static_cast<uint32_t>(o.Internal);
    }
    template <typename R>
    const R &record(size_t i) const {
        return *reinterpret_cast<const R *>(buffer.data() + i * sizeof(R));
    }
};

// Issues an overlapped request whose input and output share one buffer.
inline void issue(HANDLE h, DWORD code, Pending &p, const void *in, DWORD in_len, DWORD out_len) {
    p.buffer.assign(std::max(in_len, out_len), 0);
    if (in_len) std::memcpy(p.buffer.data(), in, in_len);
    DWORD bytes = 0;
    p.issued = DeviceIoControl(h, code, in_len ? p.buffer.data() : nullptr, in_len,
                               out_len ? p.buffer.data() : nullptr, out_len, &bytes, &p.o);
    p.issue_error = p.issued ? 0 : GetLastError();
    p.file = p.issue_error == ERROR_IO_PENDING ? h : nullptr;
}

}  // namespace pending_request
