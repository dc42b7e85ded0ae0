#include "handle_table.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

namespace telvo {
namespace {

// A record and what the library keeps beside it; a back end sees only the record, which comes
// first, so that the one address leads to both.
struct HandleState {
    CanHandleRecord record;
    PendingRequests pending;
};
static_assert(std::is_standard_layout_v<HandleState>);

HandleState *state_of(CanHandleRecord *record) { return reinterpret_cast<HandleState *>(record); }

struct Table {
    std::shared_mutex lock;  // shared for the calls, exclusive for open and close
    std::unordered_map<uintptr_t, CanHandleRecord *> live;
    // The last handle value given. Values count up from it and are never given twice, so a
    // stale handle cannot name a later open; 0 (no handle) and all ones (the invalid handle)
    // are never given.
    uintptr_t last = 0;
};

// Used by threads that may still run while static destructors do: it lives forever.
Table &table() {
    static auto *t = new Table();
    return *t;
}

std::atomic_ref<int32_t> refs(CanHandleRecord *record) { return std::atomic_ref<int32_t>(record->refs); }
std::atomic_ref<uint32_t> kind(CanHandleRecord *record) { return std::atomic_ref<uint32_t>(record->kind); }

uintptr_t key(CAN_HANDLE handle) { return reinterpret_cast<uintptr_t>(handle); }

}  // namespace

CanHandleRecord *new_record() {
    void *memory = LocalAlloc(LPTR, sizeof(HandleState));
    if (!memory) return nullptr;
    CanHandleRecord *record = &(new (memory) HandleState{})->record;
    record->device = INVALID_HANDLE_VALUE;
    record->kind = CAN_HANDLE_KIND;
    record->refs = 1;
    return record;
}

void free_record(CanHandleRecord *record) {
    HandleState *state = state_of(record);
    state->~HandleState();
    LocalFree(state);
}

PendingRequests &pending_requests(CanHandleRecord *record) { return state_of(record)->pending; }

CAN_HANDLE publish(CanHandleRecord *record) {
    std::unique_lock<std::shared_mutex> guard(table().lock);
    Table &t = table();
    // A pointer-sized count does not come round in a 64-bit process; in a 32-bit one it skips
    // the values still open when it does.
    do {
        ++t.last;
    } while (t.last == 0 || t.last == key(CAN_INVALID_HANDLE) || t.live.contains(t.last));
    t.live.emplace(t.last, record);
    return reinterpret_cast<CAN_HANDLE>(t.last);
}

CanHandleRecord *acquire(CAN_HANDLE handle) {
    std::shared_lock<std::shared_mutex> guard(table().lock);
    auto it = table().live.find(key(handle));
    if (it == table().live.end()) return nullptr;
    CanHandleRecord *record = it->second;
    if (kind(record).load(std::memory_order_relaxed) != CAN_HANDLE_KIND) return nullptr;
    refs(record).fetch_add(1, std::memory_order_relaxed);
    return record;
}

void release(CanHandleRecord *record) {
    if (refs(record).fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(record);
}

CanHandleRecord *take_for_close(CAN_HANDLE handle) {
    std::unique_lock<std::shared_mutex> guard(table().lock);
    auto it = table().live.find(key(handle));
    if (it == table().live.end()) return nullptr;
    CanHandleRecord *record = it->second;
    uint32_t expected = CAN_HANDLE_KIND;
    if (!kind(record).compare_exchange_strong(expected, 0u)) return nullptr;
    table().live.erase(it);
    return record;
}

size_t live_handles() {
    std::shared_lock<std::shared_mutex> guard(table().lock);
    return table().live.size();
}

CanHandleRecord *record_of(CAN_HANDLE handle) {
    std::shared_lock<std::shared_mutex> guard(table().lock);
    auto it = table().live.find(key(handle));
    return it == table().live.end() ? nullptr : it->second;
}

}  // namespace telvo
