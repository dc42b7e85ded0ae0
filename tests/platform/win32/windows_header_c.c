/* The platform header compiles as C, and the overlapped record has the platform's layout. */
#include <stddef.h>

#include "windows.h"

_Static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED is 32 bytes");
_Static_assert(offsetof(OVERLAPPED, InternalHigh) == 8, "InternalHigh at 8");
_Static_assert(offsetof(OVERLAPPED, Offset) == 16, "Offset at 16");
_Static_assert(offsetof(OVERLAPPED, Pointer) == 16, "Pointer at 16");
_Static_assert(offsetof(OVERLAPPED, hEvent) == 24, "hEvent at 24");
_Static_assert(sizeof(DWORD) == 4 && sizeof(BOOL) == 4 && sizeof(WCHAR) == 2, "platform integer sizes");

int k719_windows_header_compiles_as_c(void) { return ERROR_IO_PENDING == 997 && INVALID_HANDLE_VALUE != NULL; }
