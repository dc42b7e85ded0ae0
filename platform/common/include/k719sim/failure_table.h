// Failures a test has a stand-in's routines report: the next `count` calls of a routine fail
// with the value given (a status, an error code). Both stand-ins keep one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "k719sim/mutex.h"

namespace sim {

template <class Value>
class FailureTable {
public:
    // Replaces what the routine had; a count of 0 or less leaves it none.
    void set(std::string_view routine, Value value, int count) {
        LockGuard guard(lock_);
        if (count > 0) {
            entries_[std::string(routine)] = Entry{value, count};
        } else if (auto it = entries_.find(routine); it != entries_.end()) {
            entries_.erase(it);
        }
    }
    void clear() {
        LockGuard guard(lock_);
        entries_.clear();
    }
    // The value when the routine is to fail this time (one of its count used), else none.
    std::optional<Value> take(std::string_view routine) {
        LockGuard guard(lock_);
        auto it = entries_.find(routine);
        if (it == entries_.end()) return std::nullopt;
        const Value value = it->second.value;
        if (--it->second.count == 0) entries_.erase(it);
        return value;
    }

private:
    struct Entry {
        Value value;
        int count;
    };
    Mutex lock_;
    std::map<std::string, Entry, std::less<>> entries_ K719_GUARDED_BY(lock_);
};

}  // namespace sim
