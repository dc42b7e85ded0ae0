// Bounded string formatting of the driver's platform. Results always end with a terminator;
// a truncated result gives STATUS_BUFFER_OVERFLOW. Formats follow the platform's conventions
// (see DbgPrint in ntddk.h).
#pragma once

#include "ntddk.h"

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS RtlStringCbVPrintfA(PSTR Dest, SIZE_T CbDest, PCSTR Format, va_list ArgList);
NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T CbDest, PCSTR Format, ...);
NTSTATUS RtlStringCchVPrintfA(PSTR Dest, SIZE_T CchDest, PCSTR Format, va_list ArgList);
NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T CchDest, PCSTR Format, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR Dest, SIZE_T CbDest, PCWSTR Format, va_list ArgList);
NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T CbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T CchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbLengthA(PCSTR Psz, SIZE_T CbMax, PSIZE_T PcbLength);
NTSTATUS RtlStringCbCopyA(PSTR Dest, SIZE_T CbDest, PCSTR Src);
// Formats into the string's buffer (up to MaximumLength) and sets Length; no terminator is kept.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
