
#include "k719sim/kernel_control.h"
#include "kernel_internal.h"
#include "kformat.h"
#include "ntstrsafe.h"
#include "k719sim/mutex.h"

namespace sim::kernel {
namespace {
sim::Mutex g_version_lock;
ULONG g_major K719_GUARDED_BY(g_version_lock) = 10;
ULONG g_minor K719_GUARDED_BY(g_version_lock) = 0;
NTSTATUS g_version_result K719_GUARDED_BY(g_version_lock) = STATUS_SUCCESS;

size_t wlen(PCWSTR s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

char16_t fold16(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }
}  // namespace

void set_os_version(ULONG major, ULONG minor, NTSTATUS result) {
    sim::LockGuard<sim::Mutex> guard(g_version_lock);
    g_major = major;
    g_minor = minor;
    g_version_result = result;
}

void reset_time();
void reset() {
    clear_failures();
    reset_time();
    set_os_version(10, 0);
    pool_fail_after(-1);
    pool_fail_all(false);
}

}  // namespace sim::kernel

using namespace sim::kernel;

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
    sim::LockGuard<sim::Mutex> guard(g_version_lock);
    if (!NT_SUCCESS(g_version_result)) return g_version_result;
    VersionInformation->dwMajorVersion = g_major;
    VersionInformation->dwMinorVersion = g_minor;
    VersionInformation->dwBuildNumber = 19045;
    VersionInformation->dwPlatformId = 2;
    VersionInformation->szCSDVersion[0] = 0;
    return STATUS_SUCCESS;
}

SIZE_T RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length) {
    auto *a = static_cast<const unsigned char *>(Source1);
    auto *b = static_cast<const unsigned char *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = wlen(SourceString) * sizeof(WCHAR);
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    size_t n = SourceString ? std::strlen(SourceString) : 0;
    if (n > 0xFFFE) n = 0xFFFE;
    DestinationString->Length = static_cast<USHORT>(n);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString ? n + 1 : 0);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                       : DestinationString->MaximumLength;
    std::memcpy(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    if (n + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[n / sizeof(WCHAR)] = 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    for (USHORT i = 0; i < String1->Length / sizeof(WCHAR); ++i) {
        char16_t a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = fold16(a);
            b = fold16(b);
        }
        if (a != b) return FALSE;
    }
    return TRUE;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
    size_t n = String->Length / sizeof(WCHAR), i = 0;
    while (i < n && (String->Buffer[i] == u' ' || String->Buffer[i] == u'\t')) ++i;
    bool neg = false;
    if (i < n && (String->Buffer[i] == u'-' || String->Buffer[i] == u'+')) neg = String->Buffer[i++] == u'-';
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && String->Buffer[i] == u'0') {
            char16_t p = fold16(String->Buffer[i + 1]);
            if (p == u'X') Base = 16, i += 2;
            else if (p == u'O') Base = 8, i += 2;
            else if (p == u'B') Base = 2, i += 2;
        }
    } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG v = 0;
    for (; i < n; ++i) {
        char16_t c = fold16(String->Buffer[i]);
        ULONG d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else break;
        if (d >= Base) break;
        v = v * Base + d;
    }
    *Value = neg ? 0u - v : v;
    return STATUS_SUCCESS;
}

// ---- Bounded formatting ----------------------------------------------------------------------

NTSTATUS RtlStringCchVPrintfA(PSTR Dest, SIZE_T CchDest, PCSTR Format, va_list ArgList) {
    if (CchDest == 0 || CchDest > NTSTRSAFE_MAX_CCH) {
        if (CchDest) *Dest = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = vformat(Dest, CchDest, Format, ArgList);
    return n >= CchDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbVPrintfA(PSTR Dest, SIZE_T CbDest, PCSTR Format, va_list ArgList) {
    return RtlStringCchVPrintfA(Dest, CbDest, Format, ArgList);
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T CbDest, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = RtlStringCchVPrintfA(Dest, CbDest, Format, ap);
    va_end(ap);
    return s;
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T CchDest, PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = RtlStringCchVPrintfA(Dest, CchDest, Format, ap);
    va_end(ap);
    return s;
}

static NTSTATUS cch_vprintf_w(PWSTR Dest, SIZE_T CchDest, PCWSTR Format, va_list ap) {
    if (CchDest == 0 || CchDest > NTSTRSAFE_MAX_CCH) {
        if (CchDest) *Dest = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = vformat(Dest, CchDest, Format, ap);
    return n >= CchDest ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbVPrintfW(PWSTR Dest, SIZE_T CbDest, PCWSTR Format, va_list ArgList) {
    return cch_vprintf_w(Dest, CbDest / sizeof(WCHAR), Format, ArgList);
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T CbDest, PCWSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = cch_vprintf_w(Dest, CbDest / sizeof(WCHAR), Format, ap);
    va_end(ap);
    return s;
}

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T CchDest, PCWSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    NTSTATUS s = cch_vprintf_w(Dest, CchDest, Format, ap);
    va_end(ap);
    return s;
}

NTSTATUS RtlStringCbLengthA(PCSTR Psz, SIZE_T CbMax, PSIZE_T PcbLength) {
    if (!Psz || CbMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    SIZE_T n = 0;
    while (n < CbMax && Psz[n]) ++n;
    if (n == CbMax) return STATUS_INVALID_PARAMETER;
    if (PcbLength) *PcbLength = n;
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyA(PSTR Dest, SIZE_T CbDest, PCSTR Src) {
    if (CbDest == 0 || CbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    SIZE_T i = 0;
    for (; i + 1 < CbDest && Src[i]; ++i) Dest[i] = Src[i];
    Dest[i] = 0;
    return Src[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...) {
    size_t cap = DestinationString->MaximumLength / sizeof(WCHAR);
    if (!DestinationString->Buffer || cap == 0) return STATUS_INVALID_PARAMETER;
    // Format with room for a terminator, which a counted string does not keep.
    WCHAR local[1024];
    WCHAR *tmp = cap + 1 <= 1024 ? local : static_cast<WCHAR *>(::operator new((cap + 1) * sizeof(WCHAR)));
    va_list ap;
    va_start(ap, Format);
    size_t n = vformat(tmp, cap + 1, Format, ap);
    va_end(ap);
    size_t kept = n < cap ? n : cap;
    std::memcpy(DestinationString->Buffer, tmp, kept * sizeof(WCHAR));
    DestinationString->Length = static_cast<USHORT>(kept * sizeof(WCHAR));
    if (tmp != local) ::operator delete(tmp);
    return n > cap ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
