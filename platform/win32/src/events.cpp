#include <chrono>
#include <climits>

#include "failures.h"
#include "handle_table.h"
#include "k719sim/futex_word.h"

namespace sim::win32 {

// The event's word: kClear, kSignalled, or kWaited (not signalled, and a thread may sleep on it).
// A setter wakes sleepers only when the word said kWaited; a waiter that slept and then takes the
// signal of a synchronization event leaves kWaited behind, since others may still sleep.
namespace {
constexpr int32_t kClear = 0, kSignalled = 1, kWaited = 2;

void wake(std::atomic<int32_t> &word, bool all) { futex_wake(word, all ? INT_MAX : 1); }

// Sleeps while the word is kWaited, at most `left` when given.
void sleep_while_waited(std::atomic<int32_t> &word, const std::chrono::nanoseconds *left) {
    futex_wait(word, kWaited, left ? static_cast<uint64_t>(left->count()) : UINT64_MAX);
}
}  // namespace

void EventObject::set() {
    if (word_.exchange(kSignalled) == kWaited) wake(word_, manual_);
}

void EventObject::reset() {
    int32_t expected = kSignalled;
    word_.compare_exchange_strong(expected, kClear);  // a word marked kWaited stays so
}

bool EventObject::wait(DWORD milliseconds) {
    using clock = std::chrono::steady_clock;
    const bool limited = milliseconds != INFINITE;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
    bool slept = false;
    int32_t seen = word_.load();
    for (;;) {
        if (seen == kSignalled) {
            if (manual_) return true;
            if (word_.compare_exchange_weak(seen, slept ? kWaited : kClear)) return true;
            continue;
        }
        std::chrono::nanoseconds left{};
        if (limited) {
            left = deadline - clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return false;
        }
        if (seen == kClear && !word_.compare_exchange_weak(seen, kWaited)) continue;
        sleep_while_waited(word_, limited ? &left : nullptr);
        slept = true;
        seen = word_.load();
    }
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
