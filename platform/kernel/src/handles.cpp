#include <mutex>
#include <vector>

#include "kernel_internal.h"

namespace sim::kernel {
namespace {
struct Entry {
    HandleKind kind;
    void *object;  // null when the slot is free
};
std::mutex g_lock;
std::vector<Entry> g_table;

size_t index_of(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4) return SIZE_MAX;
    return v / 4 - 1;
}
}  // namespace

HANDLE handle_insert(HandleKind kind, void *object) {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t i = 0;
    while (i < g_table.size() && g_table[i].object) ++i;
    if (i == g_table.size()) g_table.push_back({});
    g_table[i] = Entry{kind, object};
    return reinterpret_cast<HANDLE>((i + 1) * 4);
}

void *handle_lookup(HANDLE handle, HandleKind kind) {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t i = index_of(handle);
    if (i >= g_table.size() || !g_table[i].object || g_table[i].kind != kind) return nullptr;
    return g_table[i].object;
}

void *handle_remove(HANDLE handle, HandleKind *kind) {
    std::lock_guard<std::mutex> guard(g_lock);
    size_t i = index_of(handle);
    if (i >= g_table.size() || !g_table[i].object) return nullptr;
    void *object = g_table[i].object;
    *kind = g_table[i].kind;
    g_table[i].object = nullptr;
    return object;
}

}  // namespace sim::kernel

NTSTATUS ZwClose(HANDLE Handle) {
    sim::kernel::HandleKind kind;
    void *object = sim::kernel::handle_remove(Handle, &kind);
    if (!object) return STATUS_INVALID_HANDLE;
    if (kind == sim::kernel::HandleKind::Thread)
        sim::kernel::thread_object_release(object);
    else
        sim::kernel::registry_key_close(object);
    return STATUS_SUCCESS;
}
