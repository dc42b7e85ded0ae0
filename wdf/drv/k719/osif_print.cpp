#include <ntstrsafe.h>

#include "osif.h"

LONG osif_print(ULONG level, PCSTR format, ...) {
    ULONG gate = (ReadULongNoFence(&osif_trace_mask) & level) & 0xFF;
    if (gate != level) return 0;

    CHAR text[256];
    va_list args;
    va_start(args, format);
    RtlStringCbVPrintfA(text, sizeof text, format, args);
    va_end(args);

    DbgPrint("%s", text);
    return static_cast<LONG>(strlen(text));
}

LONG osif_snprintf(PCHAR buffer, SIZE_T size, PCSTR format, ...) {
    if (!buffer || size == 0 || size > 0x7FFFFFFF) return 0;
    va_list args;
    va_start(args, format);
    RtlStringCbVPrintfA(buffer, size, format, args);
    va_end(args);
    return static_cast<LONG>(strlen(buffer));
}
