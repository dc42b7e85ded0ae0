// The I/O settings of a device-init and of the device created from it.
#include "io_internal.h"
#include "k719sim/io_control.h"

namespace sim::io {
namespace {

std::u16string_view view_of(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string_view(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

bool is_upper_or_digit(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

// The discretionary list of the platform's descriptor strings: "D:" with optional flags, then
// one or more entries "(type;flags;rights;object;inherited object;account)" whose type is A
// (allow) or D (deny) and whose rights and account are given.
bool valid_sddl(std::u16string_view s) {
    if (!s.starts_with(u"D:")) return false;
    size_t i = 2;
    while (i < s.size() && is_upper_or_digit(s[i])) ++i;  // P, AI, AR ...
    size_t entries = 0;
    while (i < s.size()) {
        if (s[i] != u'(') return false;
        size_t end = s.find(u')', i);
        if (end == std::u16string_view::npos) return false;
        std::u16string_view entry = s.substr(i + 1, end - i - 1);
        std::u16string_view field[6];
        size_t n = 0, start = 0;
        for (size_t k = 0; k <= entry.size(); ++k) {
            if (k == entry.size() || entry[k] == u';') {
                if (n == 6) return false;
                field[n++] = entry.substr(start, k - start);
                start = k + 1;
            }
        }
        if (n != 6 || (field[0] != u"A" && field[0] != u"D") || field[2].empty() || field[5].empty()) return false;
        ++entries;
        i = end + 1;
    }
    return entries > 0;
}

DeviceObject *device_of(WDFDEVICE device) { return wdf::as<DeviceObject>(device, wdf::Kind::Device); }

}  // namespace

DEVICE_TYPE device_type(WDFDEVICE device) { return device_of(device)->settings.type; }
bool device_exclusive(WDFDEVICE device) { return device_of(device)->settings.exclusive; }
ULONG device_characteristics(WDFDEVICE device) { return device_of(device)->settings.characteristics; }
std::u16string device_sddl(WDFDEVICE device) { return device_of(device)->settings.sddl; }
std::u16string device_name(WDFDEVICE device) { return device_of(device)->settings.name; }

}  // namespace sim::io

using namespace sim::io;

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName) {
    if (!DeviceInit) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceInitAssignName"); !NT_SUCCESS(s)) return s;
    DeviceInit->io.name = std::u16string(view_of(DeviceName));
    return STATUS_SUCCESS;
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) { DeviceInit->io.type = DeviceType; }

void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
    DeviceInit->io.exclusive = IsExclusive != 0;
}

void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics, BOOLEAN OrInValues) {
    DeviceInit->io.characteristics =
        OrInValues ? (DeviceInit->io.characteristics | DeviceCharacteristics) : DeviceCharacteristics;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString) {
    if (!DeviceInit) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfDeviceInitAssignSDDLString"); !NT_SUCCESS(s)) return s;
    std::u16string_view sddl = view_of(SDDLString);
    if (!sddl.empty() && !valid_sddl(sddl)) return STATUS_INVALID_PARAMETER;
    DeviceInit->io.sddl = std::u16string(sddl);
    return STATUS_SUCCESS;
}

void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
    DeviceInit->io.has_request_attributes = RequestAttributes != nullptr;
    if (RequestAttributes) DeviceInit->io.request_attributes = *RequestAttributes;
}

void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    if (FileObjectConfig) DeviceInit->io.file_config = *FileObjectConfig;
    DeviceInit->io.has_file_attributes = FileObjectAttributes != nullptr;
    if (FileObjectAttributes) DeviceInit->io.file_attributes = *FileObjectAttributes;
}
