#include "plugins.h"

#include <cstring>
#include <mutex>
#include <string_view>

namespace telvo {
namespace {

struct PluginSlot {
    bool active = false;
    char library[64] = {};
    char entry_name[64] = {};
    uint8_t nets[32] = {};
    // Published once loaded: the module first, then the entry with release, so that a thread that
    // sees the entry sees a loaded library.
    HMODULE module = nullptr;
    std::atomic<CanPluginEntry> entry{nullptr};
};

PluginSlot g_slots[kPluginSlots];
std::atomic<size_t> g_count{0};
std::mutex g_load_lock;  // first use of a plug-in: loads it once

bool serves(const PluginSlot &slot, uint32_t net) { return (slot.nets[net / 8] >> (net % 8)) & 1u; }

// Only a plain file name is loaded, and only from the system directory.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
    return name.find_first_of("\\/:") == std::string_view::npos;
}

// The slot's entry, loading the library at its first use; null when it cannot be had (tried
// again at the next open).
CanPluginEntry entry_of(PluginSlot &slot) {
    if (CanPluginEntry e = slot.entry.load(std::memory_order_acquire)) return e;
    std::lock_guard<std::mutex> guard(g_load_lock);
    if (CanPluginEntry e = slot.entry.load(std::memory_order_acquire)) return e;
    if (!plain_file_name(slot.library)) return nullptr;
    HMODULE module = LoadLibraryExA(slot.library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    // Through the generic function type, as for any function looked up by name.
    auto e = reinterpret_cast<CanPluginEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module, slot.entry_name)));
    if (!e) {
        FreeLibrary(module);
        return nullptr;
    }
    slot.module = module;
    slot.entry.store(e, std::memory_order_release);
    return e;
}

struct EntryCall {
    CanPluginEntry entry;
    uint32_t net, mode;
    int32_t txqueuesize, rxqueuesize, txtimeout, rxtimeout;
    CanHandleRecord *record;
    uint32_t result;
};

// Runs under the exception guard: holds nothing that a fault would leak.
void WINAPI call_entry(PVOID context) {
    auto *c = static_cast<EntryCall *>(context);
    c->record->plugin_mark = CAN_PLUGIN_ENTRY_MARK;
    c->result =
        c->entry(c->net, c->mode, c->txqueuesize, c->rxqueuesize, c->txtimeout, c->rxtimeout, c->record);
    if (c->result != TELVO_SUCCESS) return;
    const auto *tag = static_cast<const uint32_t *>(c->record->plugin);
    if (!tag || *tag != CAN_PLUGIN_TAG) {
        if (c->record->ops && c->record->ops->close) c->record->ops->close(c->record);
        c->result = TELVO_INVALID_DRIVER;
    }
}

bool read_value(HKEY key, const char *name, DWORD type, void *data, DWORD capacity, DWORD *length) {
    DWORD actual_type = 0;
    DWORD size = capacity;
    if (RegQueryValueExA(key, name, nullptr, &actual_type, static_cast<LPBYTE>(data), &size) != ERROR_SUCCESS)
        return false;
    if (actual_type != type) return false;
    *length = size;
    return true;
}

}  // namespace

void canPluginScanRegistry() {
    HKEY plugins = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPluginKey, 0, KEY_READ | KEY_WOW64_32KEY, &plugins) != ERROR_SUCCESS) return;
    size_t count = g_count.load(std::memory_order_relaxed);
    for (DWORD index = 0; count < kPluginSlots; ++index) {
        char name[64];
        DWORD length = sizeof name;
        const LSTATUS s = RegEnumKeyExA(plugins, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_MORE_DATA) continue;  // a name of 64 or more characters: skipped
        if (s != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(plugins, name, 0, KEY_READ | KEY_WOW64_32KEY, &sub) != ERROR_SUCCESS) continue;
        PluginSlot &slot = g_slots[count];
        char entry[64] = {};
        uint8_t nets[32] = {};
        DWORD entry_length = 0, nets_length = 0;
        const bool fits = read_value(sub, "Entry", REG_SZ, entry, sizeof entry, &entry_length) &&
                          read_value(sub, "LogNets", REG_BINARY, nets, sizeof nets, &nets_length);
        RegCloseKey(sub);
        if (!fits) continue;
        entry[sizeof entry - 1] = '\0';
        std::memcpy(slot.library, name, sizeof slot.library);
        std::memcpy(slot.entry_name, entry, sizeof slot.entry_name);
        std::memcpy(slot.nets, nets, sizeof slot.nets);
        slot.module = nullptr;
        slot.entry.store(nullptr, std::memory_order_relaxed);
        slot.active = true;
        g_count.store(++count, std::memory_order_release);
    }
    RegCloseKey(plugins);
}

size_t plugin_count() { return g_count.load(std::memory_order_acquire); }

uint32_t canPluginOpen(uint32_t net, uint32_t mode, int32_t txqueuesize, int32_t rxqueuesize, int32_t txtimeout,
                       int32_t rxtimeout, CanHandleRecord *record) {
    uint32_t result = TELVO_NET_NOT_FOUND;
    const size_t count = plugin_count();
    for (size_t i = 0; i < count && i < kPluginSlots; ++i) {
        PluginSlot &slot = g_slots[i];
        if (!slot.active || !serves(slot, net)) continue;
        CanPluginEntry entry = entry_of(slot);
        if (!entry) continue;
        EntryCall call{entry, net, mode, txqueuesize, rxqueuesize, txtimeout, rxtimeout, record, TELVO_SUCCESS};
        result = GuardedCall(call_entry, &call) != 0 ? TELVO_NET_NOT_FOUND : call.result;
        if (result == TELVO_SUCCESS) return TELVO_SUCCESS;
    }
    return result;
}

void unload_plugins() {
    const size_t count = g_count.exchange(0, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> guard(g_load_lock);
    for (size_t i = 0; i < count && i < kPluginSlots; ++i) {
        PluginSlot &slot = g_slots[i];
        if (slot.entry.load(std::memory_order_acquire) && slot.module) FreeLibrary(slot.module);
        slot.module = nullptr;
        slot.entry.store(nullptr, std::memory_order_relaxed);
        slot.active = false;
    }
}

}  // namespace telvo
