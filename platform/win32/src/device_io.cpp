// Device-control requests, their overlapped results and their cancellation.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <tuple>
#include <utility>

#include "handle_table.h"
#include "k719sim/status_conversion.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

constexpr ULONG_PTR kPending = static_cast<ULONG_PTR>(kStatusPending);

// Waiters for overlapped records whose event is not given or was set early. Completions may
// come from the stand-in's threads after static destructors ran: these live forever.
struct DoneSignal {
    sim::Mutex lock;
    std::condition_variable cv;
    std::atomic<int> waiters{0};  // a completion with none takes neither the lock nor wakes
};
DoneSignal &done_signal() {
    static auto *s = new DoneSignal();
    return *s;
}

std::atomic_ref<ULONG_PTR> status_word(LPOVERLAPPED o) { return std::atomic_ref<ULONG_PTR>(o->Internal); }

bool nt_success(int32_t status) { return status >= 0; }
bool nt_error(int32_t status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// The result goes into the record before its status word, which the waiters watch; the record
// is not touched after that.
void publish(LPOVERLAPPED o, HANDLE event, int32_t status, uint64_t information) {
    o->InternalHigh = static_cast<ULONG_PTR>(information);
    status_word(o).store(static_cast<ULONG_PTR>(static_cast<uint32_t>(status)), std::memory_order_seq_cst);
    if (event)
        if (auto e = event_of(event)) e->set();
    // Both this and a waiter's count and look are sequentially consistent: either it sees the
    // status word, or this sees it waiting.
    if (done_signal().waiters.load(std::memory_order_seq_cst) == 0) return;
    sim::LockGuard<sim::Mutex> guard(done_signal().lock);
    done_signal().cv.notify_all();
}

// A request that the caller follows with its overlapped record: the record is the completion's
// context, so that a request costs no allocation. The caller leaves the record alone while the
// request is in flight; its event is read before the record is given back.
void async_done(void *context, int32_t status, uint64_t information) {
    auto *o = static_cast<LPOVERLAPPED>(context);
    publish(o, o->hEvent, status, information);
}

// A request that the calling thread waits for.
struct Wait {
    LPOVERLAPPED overlapped = nullptr;
    HANDLE event = nullptr;
    sim::Mutex lock;
    std::condition_variable cv;
    bool done K719_GUARDED_BY(lock) = false;
    int32_t status K719_GUARDED_BY(lock) = 0;
    uint64_t information K719_GUARDED_BY(lock) = 0;
    static void complete(void *context, int32_t status, uint64_t information) {
        auto *w = static_cast<Wait *>(context);
        if (w->overlapped) publish(w->overlapped, w->event, status, information);
        sim::LockGuard<sim::Mutex> guard(w->lock);
        w->status = status;
        w->information = information;
        w->done = true;
        w->cv.notify_all();
    }
    // The completion's status and information.
    std::pair<int32_t, uint64_t> wait() {
        sim::UniqueLock<sim::Mutex> guard(lock);
        cv.wait(guard.native(), [this]() K719_REQUIRES(lock) { return done; });
        return {status, information};
    }
};

BOOL result(int32_t status, uint64_t information, LPDWORD bytes_returned) {
    if (nt_success(status)) {
        if (bytes_returned) *bytes_returned = static_cast<DWORD>(information);
        return TRUE;
    }
    if (!nt_error(status) && bytes_returned) *bytes_returned = static_cast<DWORD>(information);  // a warning
    SetLastError(sim::io::win32_error_of(status));
    return FALSE;
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    bool overlapped_file = false;
    FileRef file = file_of(hDevice, &overlapped_file);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpOverlapped && !lpBytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE event = lpOverlapped ? lpOverlapped->hEvent : nullptr;
    if (lpOverlapped) {
        if (event)
            if (auto e = event_of(event)) e->reset();
        lpOverlapped->InternalHigh = 0;
        status_word(lpOverlapped).store(kPending, std::memory_order_relaxed);
    }
    const bool asynchronous = overlapped_file && lpOverlapped;
    DeviceRequest request;
    request.code = dwIoControlCode;
    request.input = lpInBuffer;
    request.input_length = nInBufferSize;
    request.output = lpOutBuffer;
    request.output_length = nOutBufferSize;
    request.tag = lpOverlapped;
    request.overlapped = asynchronous;
    Wait wait;
    if (asynchronous) {
        request.completion = &async_done;
        request.context = lpOverlapped;
    } else {
        wait.overlapped = lpOverlapped;
        wait.event = event;
        request.completion = &Wait::complete;
        request.context = &wait;
    }
    uint64_t information = 0;
    int32_t status = file.transport().device_control(file.file(), request, &information);
    file.release();
    if (status == kStatusPending) {
        if (asynchronous) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        std::tie(status, information) = wait.wait();
    } else if (lpOverlapped) {
        publish(lpOverlapped, event, status, information);
    }
    return result(status, information, lpBytesReturned);
}

namespace sim::win32 {
namespace {

// The overlapped result, waiting for it at most `milliseconds` (INFINITE: until it comes).
BOOL overlapped_result(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                       DWORD milliseconds) {
    using clock = std::chrono::steady_clock;
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG_PTR word = status_word(lpOverlapped).load(std::memory_order_acquire);
    // The handle matters only to a wait without an event, which waits on the file. An ended
    // request's result, or one waited for through its event, is the record's alone: another
    // thread's close ends the request (the record says "cancelled") and may well come first.
    const bool waits_on_file = word == kPending && milliseconds != 0 && !lpOverlapped->hEvent;
    if (waits_on_file && !file_of(hFile, nullptr)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (word == kPending) {
        if (milliseconds == 0) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        const bool limited = milliseconds != INFINITE;
        const clock::time_point deadline = limited ? clock::now() + std::chrono::milliseconds(milliseconds)
                                                   : clock::time_point::max();
        // What is left of the wait, in whole milliseconds rounded up.
        auto left = [&]() -> DWORD {
            if (!limited) return INFINITE;
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
            return rest <= 0 ? 0 : static_cast<DWORD>(rest);
        };
        // The transport may bring the completion to the waiting thread itself.
        if (FileRef file = file_of(hFile, nullptr); file && file.transport().await) {
            const DeviceTransport &transport = file.transport();
            file.release();
            transport.await(lpOverlapped, deadline);
        }
        if (lpOverlapped->hEvent)
            if (auto e = event_of(lpOverlapped->hEvent)) e->wait(left());
        // The event is set after the status word is written: the process-wide signal is needed
        // only without an event, or when the event was set by someone else.
        word = status_word(lpOverlapped).load(std::memory_order_seq_cst);
        if (word == kPending) {
            DoneSignal &done = done_signal();
            done.waiters.fetch_add(1, std::memory_order_seq_cst);
            {
                sim::UniqueLock<sim::Mutex> guard(done.lock);
                auto ended = [&] { return (word = status_word(lpOverlapped).load(std::memory_order_seq_cst)) != kPending; };
                if (limited)
                    done.cv.wait_until(guard.native(), deadline, ended);
                else
                    done.cv.wait(guard.native(), ended);
            }
            done.waiters.fetch_sub(1, std::memory_order_relaxed);
        }
        if (word == kPending) {
            SetLastError(WAIT_TIMEOUT);
            return FALSE;
        }
    }
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    int32_t status = static_cast<int32_t>(static_cast<uint32_t>(word));
    if (nt_success(status)) return TRUE;
    SetLastError(sim::io::win32_error_of(status));
    return FALSE;
}

}  // namespace
}  // namespace sim::win32

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    return overlapped_result(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait ? INFINITE : 0);
}

BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                  DWORD dwMilliseconds, BOOL) {
    return overlapped_result(hFile, lpOverlapped, lpNumberOfBytesTransferred, dwMilliseconds);
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    FileRef file = file_of(hFile, nullptr);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    file.transport().cancel(file.file(), nullptr, true);
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    FileRef file = file_of(hFile, nullptr);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    size_t found = file.transport().cancel(file.file(), lpOverlapped, false);
    if (found == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}
