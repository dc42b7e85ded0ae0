#include "handle_table.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace telvo {
namespace {

struct Table {
    std::shared_mutex lock;  // shared for the calls, exclusive for open and close
    std::unordered_set<const CanHandleRecord *> live;
};

// Used by threads that may still run while static destructors do: it lives forever.
Table &table() {
    static auto *t = new Table();
    return *t;
}

std::atomic_ref<int32_t> refs(CanHandleRecord *record) { return std::atomic_ref<int32_t>(record->refs); }
std::atomic_ref<uint32_t> kind(CanHandleRecord *record) { return std::atomic_ref<uint32_t>(record->kind); }

}  // namespace

CanHandleRecord *new_record() {
    auto *record = static_cast<CanHandleRecord *>(LocalAlloc(LPTR, sizeof(CanHandleRecord)));
    if (!record) return nullptr;
    record->device = INVALID_HANDLE_VALUE;
    record->kind = CAN_HANDLE_KIND;
    record->refs = 1;
    return record;
}

void free_record(CanHandleRecord *record) { LocalFree(record); }

void publish(CanHandleRecord *record) {
    std::unique_lock<std::shared_mutex> guard(table().lock);
    table().live.insert(record);
}

bool acquire(CAN_HANDLE handle) {
    auto *record = static_cast<CanHandleRecord *>(handle);
    std::shared_lock<std::shared_mutex> guard(table().lock);
    if (!table().live.contains(record)) return false;
    if (kind(record).load(std::memory_order_relaxed) != CAN_HANDLE_KIND) return false;
    refs(record).fetch_add(1, std::memory_order_relaxed);
    return true;
}

void release(CanHandleRecord *record) {
    if (refs(record).fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(record);
}

CanHandleRecord *take_for_close(CAN_HANDLE handle) {
    auto *record = static_cast<CanHandleRecord *>(handle);
    std::unique_lock<std::shared_mutex> guard(table().lock);
    auto it = table().live.find(record);
    if (it == table().live.end()) return nullptr;
    uint32_t expected = CAN_HANDLE_KIND;
    if (!kind(record).compare_exchange_strong(expected, 0u)) return nullptr;
    table().live.erase(it);
    return record;
}

size_t live_handles() {
    std::shared_lock<std::shared_mutex> guard(table().lock);
    return table().live.size();
}

}  // namespace telvo
