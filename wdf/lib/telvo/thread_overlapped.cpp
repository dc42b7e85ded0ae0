#include "thread_overlapped.h"

namespace telvo {

OVERLAPPED *thread_overlapped(DWORD *error) {
    const DWORD index = g_tls_index.load(std::memory_order_acquire);
    if (index == TLS_OUT_OF_INDEXES) {
        *error = ERROR_INVALID_FUNCTION;  // the library was not attached to the process
        return nullptr;
    }
    if (auto *own = static_cast<OVERLAPPED *>(TlsGetValue(index))) return own;
    auto *record = static_cast<OVERLAPPED *>(LocalAlloc(LPTR, sizeof(OVERLAPPED)));
    if (!record) {
        *error = GetLastError();
        return nullptr;
    }
    record->hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!record->hEvent) {
        *error = GetLastError();
        LocalFree(record);
        return nullptr;
    }
    if (!TlsSetValue(index, record)) {
        *error = GetLastError();
        CloseHandle(record->hEvent);
        LocalFree(record);
        return nullptr;
    }
    return record;
}

void free_thread_overlapped() {
    const DWORD index = g_tls_index.load(std::memory_order_acquire);
    if (index == TLS_OUT_OF_INDEXES) return;
    auto *record = static_cast<OVERLAPPED *>(TlsGetValue(index));
    if (!record) return;
    CloseHandle(record->hEvent);
    LocalFree(record);
    TlsSetValue(index, nullptr);
}

}  // namespace telvo
