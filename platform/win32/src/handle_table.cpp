// Handle values are never reused, so that a handle used after its close is refused.
#include "handle_table.h"

#include <array>
#include <unordered_map>

#include "k719sim/win32_control.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

// Every device-control request looks up its file and its event, in the calling thread and in the
// completing one: the table is split by handle value so that calls on different handles do not
// queue on one lock. Completions in the stand-in's threads look up events, also after static
// destructors ran: the table lives forever.
struct alignas(64) Shard {
    sim::Mutex lock;
    std::unordered_map<uintptr_t, HandleEntry> entries K719_GUARDED_BY(lock);
};
constexpr size_t kShards = 64;
std::array<Shard, kShards> &shards() {
    static auto *t = new std::array<Shard, kShards>();
    return *t;
}
Shard &shard_of(uintptr_t handle) { return shards()[(handle / 4) % kShards]; }
std::atomic<uintptr_t> g_next{0x100};

}  // namespace

HANDLE insert_handle(HandleEntry entry) {
    const uintptr_t handle = g_next.fetch_add(4) + 4;
    Shard &shard = shard_of(handle);
    sim::LockGuard<sim::Mutex> guard(shard.lock);
    shard.entries.emplace(handle, std::move(entry));
    return reinterpret_cast<HANDLE>(handle);
}

std::shared_ptr<EventObject> event_of(HANDLE handle) {
    Shard &shard = shard_of(reinterpret_cast<uintptr_t>(handle));
    sim::LockGuard<sim::Mutex> guard(shard.lock);
    auto it = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
    return it == shard.entries.end() ? nullptr : it->second.event;
}

FileRef file_of(HANDLE handle, bool *overlapped) {
    Shard &shard = shard_of(reinterpret_cast<uintptr_t>(handle));
    sim::LockGuard<sim::Mutex> guard(shard.lock);
    auto it = shard.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == shard.entries.end() || !it->second.transport) return FileRef();
    it->second.transport->reference(it->second.file);
    if (overlapped) *overlapped = it->second.overlapped;
    return FileRef(it->second.transport, it->second.file);
}

size_t open_handles() {
    size_t open = 0;
    for (Shard &shard : shards()) {
        sim::LockGuard<sim::Mutex> guard(shard.lock);
        open += shard.entries.size();
    }
    return open;
}

}  // namespace sim::win32

using namespace sim::win32;

BOOL WINAPI CloseHandle(HANDLE hObject) {
    HandleEntry entry;
    {
        Shard &shard = shard_of(reinterpret_cast<uintptr_t>(hObject));
        sim::LockGuard<sim::Mutex> guard(shard.lock);
        auto it = shard.entries.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == shard.entries.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        entry = std::move(it->second);
        shard.entries.erase(it);
    }
    if (entry.transport) entry.transport->close(entry.file);
    return TRUE;
}
