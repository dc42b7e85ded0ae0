// The machine's registry: keys with typed values, kept in a file of the state directory so that
// the kernel stand-in and the user-mode stand-in of every process see the same store.
// Key paths are backslash-separated and case-insensitive, below the roots "Machine" and "User".
// Every change is written to a new file that replaces the old one, so a crash never leaves the
// store half-written; a lock file serialises processes. A change that cannot be saved is undone,
// so that the store never holds what other processes and the next start would not see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "k719sim/mutex.h"

namespace sim::registry {

enum : uint32_t { kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4, kMultiSz = 7, kQword = 11 };

struct Value {
    uint32_t type = kNone;
    std::vector<uint8_t> data;  // strings as UTF-16LE with their terminator, as the platform keeps them

    static Value dword(uint32_t v);
    static Value sz(std::u16string_view text);
    static Value binary(std::vector<uint8_t> bytes);
    bool operator==(const Value &) const = default;
};

// The outcome of a change: true only when it was made and saved.
struct Outcome {
    enum Code : uint8_t { done, refused, not_saved } code;
    explicit operator bool() const { return code == done; }
    // The caller's own code for each outcome.
    template <typename C>
    C pick(C if_done, C if_refused, C if_not_saved) const {
        return code == done ? if_done : code == refused ? if_refused : if_not_saved;
    }
    bool operator==(const Outcome &) const = default;
};

class Store {
public:
    // An empty path keeps the store in memory only. `in_state_dir`: the file is in the state
    // directory, and is reached through it as the process opened it (state_dir.h).
    explicit Store(std::filesystem::path file, bool in_state_dir = false);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const std::filesystem::path &file() const { return file_; }

    bool key_exists(std::string_view path);
    // Creates the key and its parents; refused only for an empty or malformed path.
    Outcome create_key(std::string_view path);
    // Removes the key with its subtree; refused when it did not exist.
    Outcome delete_key(std::string_view path);
    std::optional<Value> get_value(std::string_view path, std::string_view name);
    // Refused when the key does not exist.
    Outcome set_value(std::string_view path, std::string_view name, const Value &value);
    // Refused when the value does not exist.
    Outcome delete_value(std::string_view path, std::string_view name);
    // Direct subkey names and values, in case-insensitive order of their names.
    std::vector<std::string> subkeys(std::string_view path);
    std::vector<std::pair<std::string, Value>> values(std::string_view path);

private:
    struct Key;
    struct Impl;
    class Session;
    std::filesystem::path file_;
    const bool in_state_dir_;
    sim::Mutex mutex_;
    Impl *impl_ K719_PT_GUARDED_BY(mutex_);
};

// The store of the machine in the current state directory (see state_dir.h). It follows a change
// of the state directory.
Store &machine_store();

// Normalises separators: no leading, trailing or doubled backslashes; empty when malformed.
std::string normalise_path(std::string_view path);
// Lower-cases ASCII letters, as names compare.
std::string fold(std::string_view s);

// Converts between the platform's wide names and the store's UTF-8 names.
std::string narrow(std::u16string_view text);
std::u16string widen(std::string_view text);

}  // namespace sim::registry
