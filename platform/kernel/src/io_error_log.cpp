// The error-log interface of the kernel: packets allocated for a device or driver object and
// written into the machine's event log (k719sim/event_log.h).
#include <cstdlib>
#include <map>

#include "k719sim/event_log.h"
#include "k719sim/kernel_control.h"
#include "wdf_internal.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {

struct Pending {
    size_t size;
    std::string source;
    std::u16string object;
};

sim::Mutex g_lock;
// Allocated and not written or freed yet. Made on first use: a library's entry point may reach
// it before this file's initialisers ran.
std::map<void *, Pending> &pending_entries() K719_REQUIRES(g_lock) {
    static auto *m = new std::map<void *, Pending>();
    return *m;
}

std::u16string service_name(const sim::wdf::DriverObject *driver) {
    const std::u16string &path = driver->registry_path;
    size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The event log names the reporting object in place of %1: a named device by its name, a
// driver (and a device without a name) as "\Driver\<service>".
bool describe(PVOID io_object, std::string *source, std::u16string *object) {
    sim::wdf::DriverObject *driver = sim::wdf::current_driver();
    const std::u16string service = driver ? service_name(driver) : u"";
    *source = sim::registry::narrow(service);
    *object = u"\\Driver\\" + service;
    if (static_cast<PDEVICE_OBJECT>(io_object)->Type == IO_TYPE_DEVICE) {
        auto *device = static_cast<sim::wdf::DeviceObject *>(static_cast<PDEVICE_OBJECT>(io_object)->DeviceExtension);
        if (!device || device->magic != sim::wdf::Object::kMagic) return false;
        if (!device->settings.name.empty()) *object = device->settings.name;
        return true;
    }
    return driver && driver->wdm == io_object;
}

std::u16string read_string(const uint8_t *at, size_t room, bool *terminated) {
    std::u16string s;
    *terminated = false;
    for (size_t i = 0; i + 1 < room; i += 2) {
        char16_t c = static_cast<char16_t>(at[i] | at[i + 1] << 8);
        if (c == 0) {
            *terminated = true;
            return s;
        }
        s.push_back(c);
    }
    return s;
}

}  // namespace
}  // namespace sim::kernel

using namespace sim::kernel;

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    require_irql_at_most(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    std::string source;
    std::u16string object;
    if (!IoObject || !describe(IoObject, &source, &object))
        bugcheck(WDF_VIOLATION, "IoAllocateErrorLogEntry for an object that is neither a device nor the driver",
                 reinterpret_cast<ULONG_PTR>(IoObject));
    if (EntrySize > ERROR_LOG_MAXIMUM_SIZE || EntrySize < sizeof(IO_ERROR_LOG_PACKET)) return nullptr;
    if (!NT_SUCCESS(take_failure("IoAllocateErrorLogEntry"))) return nullptr;
    void *entry = std::malloc(EntrySize);
    if (!entry) return nullptr;
    std::memset(entry, 0xCD, EntrySize);  // the system does not clear it
    sim::LockGuard<sim::Mutex> guard(g_lock);
    pending_entries()[entry] = Pending{EntrySize, std::move(source), std::move(object)};
    return entry;
}

void IoFreeErrorLogEntry(PVOID ElEntry) {
    require_irql_at_most(DISPATCH_LEVEL, "IoFreeErrorLogEntry");
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        if (pending_entries().erase(ElEntry) == 0)
            bugcheck(BAD_POOL_CALLER, "error-log entry freed that is not allocated", reinterpret_cast<ULONG_PTR>(ElEntry));
    }
    std::free(ElEntry);
}

void IoWriteErrorLogEntry(PVOID ElEntry) {
    require_irql_at_most(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    Pending pending;
    {
        sim::LockGuard<sim::Mutex> guard(g_lock);
        auto it = pending_entries().find(ElEntry);
        if (it == pending_entries().end())
            bugcheck(BAD_POOL_CALLER, "error-log entry written that is not allocated", reinterpret_cast<ULONG_PTR>(ElEntry));
        pending = std::move(it->second);
        pending_entries().erase(it);
    }
    const auto *packet = static_cast<const IO_ERROR_LOG_PACKET *>(ElEntry);
    const auto *bytes = static_cast<const uint8_t *>(ElEntry);
    sim::eventlog::Entry e;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    e.time = now.QuadPart;
    e.source = pending.source;
    e.object = pending.object;
    e.event_id = static_cast<uint32_t>(packet->ErrorCode);
    e.unique_value = packet->UniqueErrorValue;
    e.final_status = static_cast<uint32_t>(packet->FinalStatus);
    e.major_function = packet->MajorFunctionCode;
    e.retry_count = packet->RetryCount;
    e.category = packet->EventCategory;
    e.sequence = packet->SequenceNumber;
    e.io_control_code = packet->IoControlCode;
    e.device_offset = packet->DeviceOffset.QuadPart;
    // What lies outside the allocated entry is not the driver's: cut there.
    const size_t dump_at = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    const size_t dump = std::min<size_t>(packet->DumpDataSize, pending.size - dump_at);
    e.dump.assign(bytes + dump_at, bytes + dump_at + dump);
    size_t at = packet->StringOffset;
    for (USHORT i = 0; i < packet->NumberOfStrings && at < pending.size; ++i) {
        bool terminated = false;
        std::u16string s = read_string(bytes + at, pending.size - at, &terminated);
        at += (s.size() + 1) * sizeof(char16_t);
        e.strings.push_back(std::move(s));
        if (!terminated) break;
    }
    std::free(ElEntry);
    sim::eventlog::append(e);
}
