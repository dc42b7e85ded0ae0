#include <chrono>

#include "failures.h"
#include "handle_table.h"

namespace sim::win32 {

void EventObject::set() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_ = true;
    }
    // Told after the lock is released: a woken waiter does not wait for it again.
    if (manual_)
        changed_.notify_all();
    else
        changed_.notify_one();
}

void EventObject::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = false;
}

bool EventObject::wait(DWORD milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    auto ready = [this] { return signalled_; };
    if (milliseconds == INFINITE)
        changed_.wait(guard, ready);
    else if (!changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), ready))
        return false;
    if (!manual_) signalled_ = false;
    return true;
}

namespace {
HANDLE create_event(BOOL manual_reset, BOOL initial_state, bool named) {
    DWORD error = 0;
    if (take_failure("CreateEventA", &error)) {
        SetLastError(error);
        return nullptr;
    }
    if (named) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HandleEntry entry;
    entry.event = std::make_shared<EventObject>(manual_reset != 0, initial_state != 0);
    return insert_handle(std::move(entry));
}
}  // namespace

}  // namespace sim::win32

using namespace sim::win32;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return create_event(bManualReset, bInitialState, lpName != nullptr);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    return create_event(bManualReset, bInitialState, lpName != nullptr);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto e = event_of(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto e = event_of(hEvent);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->reset();
    return TRUE;
}

// Only events are waitable in the stand-in.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto e = event_of(hHandle);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return e->wait(dwMilliseconds) ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT);
}
