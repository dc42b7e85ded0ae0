#include "wdf_internal.h"

using namespace sim::wdf;

NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING *String) {
    if (!String) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s = sim::kernel::take_failure("WdfStringCreate"); !NT_SUCCESS(s)) return s;
    auto *o = new StringObject();
    NTSTATUS s = init_object(o, StringAttributes, current_driver());
    if (!NT_SUCCESS(s)) {
        discard(o);
        return s;
    }
    if (UnicodeString && UnicodeString->Buffer)
        o->text.assign(reinterpret_cast<const char16_t *>(UnicodeString->Buffer), UnicodeString->Length / 2);
    publish(o);
    *String = reinterpret_cast<WDFSTRING>(o->handle());
    return STATUS_SUCCESS;
}

void WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString) {
    auto *o = as<StringObject>(String, Kind::String);
    UnicodeString->Buffer = const_cast<PWSTR>(o->text.c_str());
    UnicodeString->Length = static_cast<USHORT>(o->text.size() * sizeof(WCHAR));
    UnicodeString->MaximumLength = static_cast<USHORT>(UnicodeString->Length + sizeof(WCHAR));
}
