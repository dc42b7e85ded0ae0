// The device installation API and the configuration manager over the machine's registry: a
// device is an instance key below Machine\System\CurrentControlSet\Enum, its registry
// properties are values of that key and its hardware key is the "Device Parameters" subkey (the
// key that the kernel stand-in opens as the plug-and-play device key).
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "k719sim/registry_store.h"
#include "k719sim/win32_control.h"
#include "k719sim/registry_access.h"
#include "registry_keys.h"
#include "failures.h"
#include "setupapi.h"
#include "windows.h"
#include "k719sim/mutex.h"

namespace sim::win32 {
namespace {

// Full store path with the Machine root, as registry_access() takes it. The property getter opens
// the same key through HKEY_LOCAL_MACHINE and so leaves the root out; a change here must be
// repeated in the paths spelled out further down.
constexpr char kEnum[] = "Machine\\System\\CurrentControlSet\\Enum";

// State of a device that the registry does not hold. The defaults describe a working device, so a
// device needs an entry only when it departs from them.
struct DeviceState {
    bool present = true;
    // Makes the status query fail while the device still appears in lists of present devices.
    bool fail_status = false;
    uint32_t status = DN_DRIVER_LOADED | DN_STARTED;
    uint32_t problem = 0;
};

// Snapshot of the ids found when the list was made; its address serves as the HDEVINFO. Registry
// changes made later do not alter it.
struct DeviceList {
    std::vector<std::string> ids;  // instance ids
};

// Guards the three tables below. Helpers marked K719_REQUIRES expect it held, while instance_of
// and the exported functions take it themselves.
sim::Mutex g_lock;
// Made on first use: a library's entry point may reach them before this file's initialisers ran.
std::map<std::string, DeviceState> &states() K719_REQUIRES(g_lock) {  // by folded instance id
    static auto *m = new std::map<std::string, DeviceState>();
    return *m;
}
// Entries are only appended, so a DEVINST handed out keeps its meaning for the life of the
// process. Zero is never a valid number.
std::vector<std::string> &devinst() K719_REQUIRES(g_lock) {  // DEVINST n is devinst()[n - 1]
    static auto *v = new std::vector<std::string>();
    return *v;
}
std::set<DeviceList *> &lists() K719_REQUIRES(g_lock) {
    static auto *s = new std::set<DeviceList *>();
    return *s;
}

// Looks the device up without creating an entry and returns a copy that stays usable after the
// lock is released.
DeviceState state_of(const std::string &id) K719_REQUIRES(g_lock) {
    auto it = states().find(sim::registry::fold(id));
    return it == states().end() ? DeviceState{} : it->second;
}

// Numbers a device on first sight and finds the same number again later, ignoring differences that
// fold removes. With two devices known, a third gets 3, and enumerating it through another list
// gives 3 again.
DWORD devinst_of(const std::string &id) K719_REQUIRES(g_lock) {
    const std::string f = sim::registry::fold(id);
    for (size_t i = 0; i < devinst().size(); ++i)
        if (sim::registry::fold(devinst()[i]) == f) return static_cast<DWORD>(i + 1);
    devinst().push_back(id);
    return static_cast<DWORD>(devinst().size());
}

// The handle is only compared with the open lists and not dereferenced, so a null, invalid or
// already destroyed handle yields nullptr.
DeviceList *list_of(HDEVINFO set) K719_REQUIRES(g_lock) {
    auto *list = static_cast<DeviceList *>(set);
    return lists().count(list) ? list : nullptr;
}

// The instance id of an element of a list; empty when the arguments do not name one.
std::string instance_of(HDEVINFO set, PSP_DEVINFO_DATA data) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    // cbSize must be filled in by the caller before the call; a structure of another size is
    // refused before its DevInst is read.
    if (!list_of(set) || !data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return {};
    if (data->DevInst == 0 || data->DevInst > devinst().size()) return {};
    return devinst()[data->DevInst - 1];
}

// Maps a property code to the value name below the instance key. The getter reports nullptr, an
// unmapped code, with the same error as a value that is absent.
const char *property_value(DWORD property) {
    switch (property) {
        case SPDRP_DEVICEDESC: return "DeviceDesc";
        case SPDRP_HARDWAREID: return "HardwareID";
        case SPDRP_SERVICE: return "Service";
        case SPDRP_CLASS: return "Class";
        case SPDRP_DRIVER: return "Driver";
        case SPDRP_MFG: return "Mfg";
        case SPDRP_FRIENDLYNAME: return "FriendlyName";
        case SPDRP_LOCATION_INFORMATION: return "LocationInformation";
        default: return nullptr;
    }
}

}  // namespace

// Creates the entry if needed, leaving its other fields at their defaults, and does not look in
// the registry, so the state can be set before the device exists. Lists already made keep their
// ids, but status queries follow at once.
void set_device_present(std::string_view instance_id, bool present) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    states()[sim::registry::fold(instance_id)].present = present;
}

// Both numbers change under one lock, so a status query cannot pair a new status with an old
// problem.
void set_device_status(std::string_view instance_id, uint32_t status, uint32_t problem) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    DeviceState &s = states()[sim::registry::fold(instance_id)];
    s.status = status;
    s.problem = problem;
}

void fail_device_status(std::string_view instance_id, bool fail) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    states()[sim::registry::fold(instance_id)].fail_status = fail;
}

// Returns every device to the default state. Open lists and assigned DEVINST numbers stay valid.
void reset_devices() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    states().clear();
}

// Counts lists made and not yet destroyed, which shows whether a caller has released all of its
// handles.
size_t open_device_lists() {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    return lists().size();
}

}  // namespace sim::win32

using namespace sim::win32;

// Walks the three levels below Enum and returns a list that the caller must release with
// SetupDiDestroyDeviceInfoList. A reachable registry without devices gives a valid, empty list,
// not a failure.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, LPCSTR Enumerator, HWND, DWORD Flags) {
    DWORD error = 0;
    if (take_failure("SetupDiGetClassDevsA", &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // Only the listing of all classes is supported: a class, an enumerator or an interface request
    // is refused, and DIGCF_ALLCLASSES is required.
    if (ClassGuid || Enumerator || !(Flags & DIGCF_ALLCLASSES) || (Flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const RegistryAccess &registry = registry_access();
    LSTATUS failed = ERROR_SUCCESS;
    // Notes a failure and lets the walk go on with the names it has; the check after the loops
    // then discards the whole list. If several reads fail, the last error is the one reported.
    auto subkeys = [&](const std::string &path) {
        std::vector<std::string> names;
        if (const LSTATUS s = registry.subkeys(path, &names); s != ERROR_SUCCESS) failed = s;
        return names;
    };
    auto list = std::make_unique<DeviceList>();
    for (const std::string &e : subkeys(kEnum))
        for (const std::string &d : subkeys(std::string(kEnum) + "\\" + e))
            for (const std::string &i : subkeys(std::string(kEnum) + "\\" + e + "\\" + d)) {
                // The id is the path below Enum: keys USB, VID_1 and 5 give USB\VID_1\5. The other
                // functions append it to the Enum path to find the key again.
                const std::string id = e + "\\" + d + "\\" + i;
                // Taken for each id and released before the next registry read, so the lock is not
                // held across registry calls.
                sim::LockGuard<sim::Mutex> guard(g_lock);
                // Without DIGCF_PRESENT, absent devices are listed too.
                if ((Flags & DIGCF_PRESENT) && !state_of(id).present) continue;
                list->ids.push_back(id);
            }
    // A registry that cannot be reached lists no devices: the caller learns why.
    if (failed != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(failed));
        return INVALID_HANDLE_VALUE;
    }
    sim::LockGuard<sim::Mutex> guard(g_lock);
    // The handle becomes valid for list_of here. Inserting before release() leaves the unique_ptr
    // as owner should the insertion throw.
    lists().insert(list.get());
    return list.release();
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    DeviceList *list = list_of(DeviceInfoSet);
    if (!list) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Once the entry is gone, a second destroy of the same handle fails with ERROR_INVALID_HANDLE
    // instead of freeing twice.
    lists().erase(list);
    delete list;
    return TRUE;
}

// Callers count MemberIndex up from 0 until ERROR_NO_MORE_ITEMS ends the loop; a list of two
// devices answers 0 and 1 and fails at 2.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    sim::LockGuard<sim::Mutex> guard(g_lock);
    DeviceList *list = list_of(DeviceInfoSet);
    if (!list) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= list->ids.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // The class GUID is not looked up; callers always receive zeros.
    DeviceInfoData->ClassGuid = GUID{};
    // This is where a device first gets its number, so CM_Get_DevNode_Status can only be asked
    // about devices that were enumerated before.
    DeviceInfoData->DevInst = devinst_of(list->ids[MemberIndex]);
    DeviceInfoData->Reserved = 0;
    return TRUE;
}

// Supports the usual two calls: one with no buffer to learn the size, then one with a buffer of
// that size.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    const std::string id = instance_of(DeviceInfoSet, DeviceInfoData);
    if (id.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char *name = property_value(Property);
    HKEY key = nullptr;
    // The name is tested first, so an unmapped property opens no key that would need closing.
    if (!name || RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("System\\CurrentControlSet\\Enum\\" + id).c_str(), 0, KEY_READ,
                               &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Without a buffer the size counts as 0, whatever the caller passed.
    DWORD type = 0, size = PropertyBuffer ? PropertyBufferSize : 0;
    const LSTATUS s = RegQueryValueExA(key, name, nullptr, &type, PropertyBuffer, &size);
    RegCloseKey(key);
    if (s == ERROR_FILE_NOT_FOUND) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Written before the size check, so that a caller whose buffer is too small learns how much to
    // allocate.
    if (RequiredSize) *RequiredSize = size;
    if (PropertyRegDataType) *PropertyRegDataType = type;
    // RegQueryValueExA succeeds when asked for the size alone, but this interface reports that as
    // a short buffer. A 10-byte value queried without a buffer sets the size to 10 and returns
    // FALSE; an empty value returns TRUE.
    if (s == ERROR_MORE_DATA || (s == ERROR_SUCCESS && !PropertyBuffer && size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (s != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(s));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              const BYTE *PropertyBuffer, DWORD PropertyBufferSize) {
    const std::string id = instance_of(DeviceInfoSet, DeviceInfoData);
    // The friendly name is the only property that can be written.
    if (id.empty() || Property != SPDRP_FRIENDLYNAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = "Machine\\System\\CurrentControlSet\\Enum\\" + id;
    const RegistryAccess &registry = registry_access();
    // No data means removal. A value that is already missing counts as removed, so clearing twice
    // succeeds.
    if (!PropertyBuffer || PropertyBufferSize == 0) {
        const LSTATUS s = registry.delete_value(path, "FriendlyName");
        if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
            SetLastError(static_cast<DWORD>(s));
            return FALSE;
        }
        return TRUE;
    }
    const char *text = reinterpret_cast<const char *>(PropertyBuffer);
    // The text ends at the first NUL or at the end of the buffer, so an unterminated buffer is not
    // overrun. Six bytes holding Cam, a NUL and two more characters store Cam.
    size_t n = 0;
    while (n < PropertyBufferSize && text[n]) ++n;
    const LSTATUS s =
        registry.set_value(path, "FriendlyName", sim::registry::Value::sz(sim::registry::widen(std::string_view(text, n))));
    if (s != ERROR_SUCCESS) {
        // The key can vanish after the device was enumerated; callers then see a missing device,
        // not a registry error.
        SetLastError(s == ERROR_KEY_DELETED ? ERROR_NO_SUCH_DEVINST : static_cast<DWORD>(s));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, LPSTR DeviceInstanceId,
                                        DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
    const std::string id = instance_of(DeviceInfoSet, DeviceInfoData);
    if (id.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size includes the terminator and is set even when the call fails: USB\VID_1\5 has 11
    // characters and needs 12.
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(id.size() + 1);
    if (!DeviceInstanceId || DeviceInstanceIdSize < id.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInstanceId, id.c_str(), id.size() + 1);
    return TRUE;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD,
                                 DWORD KeyType, REGSAM samDesired) {
    const std::string id = instance_of(DeviceInfoSet, DeviceInfoData);
    // Failure is INVALID_HANDLE_VALUE here, not null as for many other handles, so callers must
    // compare with that.
    if (id.empty() || Scope != DICS_FLAG_GLOBAL || (KeyType != DIREG_DEV && KeyType != DIREG_DRV)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    // Both kinds of key are subkeys of the instance key; the Driver value that SPDRP_DRIVER reads
    // is not followed to find the driver key.
    const std::string path = "Machine\\System\\CurrentControlSet\\Enum\\" + id +
                             (KeyType == DIREG_DEV ? "\\Device Parameters" : "\\Driver");
    // The hardware key of an installed device always exists; the stand-in makes it on demand.
    if (const LSTATUS s = registry_access().create_key(path); s != ERROR_SUCCESS) {
        SetLastError(s == ERROR_INVALID_PARAMETER ? ERROR_KEY_DELETED : static_cast<DWORD>(s));
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return open_store_key(path, samDesired);
}

CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG) {
    if (!pulStatus || !pulProblemNumber) return CR_INVALID_POINTER;
    std::string id;
    DeviceState state;
    {
        // Id and state are copied under one lock and judged after it is released.
        sim::LockGuard<sim::Mutex> guard(g_lock);
        if (dnDevInst == 0 || dnDevInst > devinst().size()) return CR_INVALID_DEVNODE;
        id = devinst()[dnDevInst - 1];
        state = state_of(id);
    }
    // An absent device and a forced failure look the same to the caller, and neither output is
    // written.
    if (state.fail_status || !state.present) return CR_NO_SUCH_DEVNODE;
    *pulStatus = state.status;
    *pulProblemNumber = state.problem;
    return CR_SUCCESS;
}
