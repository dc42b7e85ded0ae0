#include <vector>

#include "kernel_internal.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {
struct Entry {
    HandleKind kind;
    void *object;  // null when the slot is free
};
sim::Mutex g_lock;
// Made on first use and never destroyed: a library's entry point may reach it before this
// file's initialisers ran, and threads of the stand-in may use it while static destructors run.
std::vector<Entry> &table() K719_REQUIRES(g_lock) {
    static auto *t = new std::vector<Entry>();
    return *t;
}

size_t index_of(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4) return SIZE_MAX;
    return v / 4 - 1;
}
}  // namespace

HANDLE handle_insert(HandleKind kind, void *object) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    size_t i = 0;
    while (i < table().size() && table()[i].object) ++i;
    if (i == table().size()) table().push_back({});
    table()[i] = Entry{kind, object};
    return reinterpret_cast<HANDLE>((i + 1) * 4);
}

void *handle_lookup(HANDLE handle, HandleKind kind) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    size_t i = index_of(handle);
    if (i >= table().size() || !table()[i].object || table()[i].kind != kind) return nullptr;
    return table()[i].object;
}

void *handle_remove(HANDLE handle, HandleKind *kind) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    size_t i = index_of(handle);
    if (i >= table().size() || !table()[i].object) return nullptr;
    void *object = table()[i].object;
    *kind = table()[i].kind;
    table()[i].object = nullptr;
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
