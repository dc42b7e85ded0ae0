// Thread-local storage slots. A slot taken again after TlsFree reads NULL in every thread: each
// value is kept with the generation of the slot it was stored for.
#include <vector>

#include "failures.h"
#include "k719sim/win32_control.h"
#include "windows.h"
#include "modules.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

constexpr DWORD kSlots = 1088;  // 64 plus the 1024 of the expansion slots

struct Slots {
    sim::Mutex lock;
    bool used[kSlots] K719_GUARDED_BY(lock) = {};
    uint64_t generation[kSlots] K719_GUARDED_BY(lock) = {};
};
Slots &slots() {
    static auto *s = new Slots();
    return *s;
}

struct Value {
    uint64_t generation = 0;
    void *value = nullptr;
};
// The thread's values, and its exit hook: the libraries' thread detach runs while the values
// are still there to be read.
// A library unloaded at process exit may ask for its values after the main thread's state went:
// the thread then reads NULL and stores nothing (t_gone outlives every thread-local object).
thread_local bool t_gone = false;
struct ThreadState {
    std::vector<Value> values;
    bool armed = false;
    ~ThreadState() {
        if (armed) run_thread_detach();
        t_gone = true;
    }
};
thread_local ThreadState t_state;

// The slot's generation, or 0 when the slot is not taken.
uint64_t generation_of(DWORD index) {
    if (index >= kSlots) return 0;
    sim::LockGuard<sim::Mutex> guard(slots().lock);
    return slots().used[index] ? slots().generation[index] : 0;
}

}  // namespace

size_t tls_slots_in_use() {
    sim::LockGuard<sim::Mutex> guard(slots().lock);
    size_t n = 0;
    for (bool u : slots().used) n += u ? 1 : 0;
    return n;
}

}  // namespace sim::win32

using namespace sim::win32;

DWORD WINAPI TlsAlloc(void) {
    DWORD error = 0;
    if (take_failure("TlsAlloc", &error)) {
        SetLastError(error);
        return TLS_OUT_OF_INDEXES;
    }
    sim::LockGuard<sim::Mutex> guard(slots().lock);
    for (DWORD i = 0; i < kSlots; ++i) {
        if (!slots().used[i]) {
            slots().used[i] = true;
            ++slots().generation[i];
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex) {
    sim::LockGuard<sim::Mutex> guard(slots().lock);
    if (dwTlsIndex >= kSlots || !slots().used[dwTlsIndex]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slots().used[dwTlsIndex] = false;
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) {
    const uint64_t generation = generation_of(dwTlsIndex);
    if (generation == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    if (t_gone) return nullptr;
    const auto &values = t_state.values;
    if (dwTlsIndex >= values.size() || values[dwTlsIndex].generation != generation) return nullptr;
    return values[dwTlsIndex].value;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) {
    const uint64_t generation = generation_of(dwTlsIndex);
    if (generation == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (t_gone) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ThreadState &state = t_state;
    state.armed = true;
    if (state.values.size() <= dwTlsIndex) state.values.resize(dwTlsIndex + 1);
    state.values[dwTlsIndex] = Value{generation, lpTlsValue};
    return TRUE;
}
