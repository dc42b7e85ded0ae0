// Handle values are never reused, so that a handle used after its close is refused.
#include "handle_table.h"

#include <unordered_map>

#include "k719sim/win32_control.h"

namespace sim::win32 {
namespace {

// Completions in the stand-in's threads look up events, also after static destructors ran.
std::mutex &table_lock() {
    static auto *m = new std::mutex();
    return *m;
}
std::unordered_map<uintptr_t, HandleEntry> &table() {
    static auto *t = new std::unordered_map<uintptr_t, HandleEntry>();
    return *t;
}
uintptr_t g_next = 0x100;

}  // namespace

HANDLE insert_handle(HandleEntry entry) {
    std::lock_guard<std::mutex> guard(table_lock());
    g_next += 4;
    table().emplace(g_next, std::move(entry));
    return reinterpret_cast<HANDLE>(g_next);
}

std::shared_ptr<EventObject> event_of(HANDLE handle) {
    std::lock_guard<std::mutex> guard(table_lock());
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    return it == table().end() ? nullptr : it->second.event;
}

FileRef file_of(HANDLE handle, bool *overlapped) {
    std::lock_guard<std::mutex> guard(table_lock());
    auto it = table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == table().end() || !it->second.transport) return FileRef();
    it->second.transport->reference(it->second.file);
    if (overlapped) *overlapped = it->second.overlapped;
    return FileRef(it->second.transport, it->second.file);
}

size_t open_handles() {
    std::lock_guard<std::mutex> guard(table_lock());
    return table().size();
}

}  // namespace sim::win32

using namespace sim::win32;

BOOL WINAPI CloseHandle(HANDLE hObject) {
    HandleEntry entry;
    {
        std::lock_guard<std::mutex> guard(table_lock());
        auto it = table().find(reinterpret_cast<uintptr_t>(hObject));
        if (it == table().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        entry = std::move(it->second);
        table().erase(it);
    }
    if (entry.transport) entry.transport->close(entry.file);
    return TRUE;
}
