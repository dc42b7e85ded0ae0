/* The registry: keys with typed values, the same store the kernel sees. */
#ifndef K719_WIN32_REGISTRY_H
#define K719_WIN32_REGISTRY_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

typedef DWORD REGSAM;

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

/* The machine is 64-bit: with KEY_WOW64_32KEY, keys below HKEY_LOCAL_MACHINE\Software are
 * those of the 32-bit view, below Software\WOW6432Node. A missing key gives
 * ERROR_FILE_NOT_FOUND. */
LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
/* Subkeys in the order of their names. *lpcchName holds the buffer's size in characters on
 * entry and the name's length without the terminator on return; a name that does not fit gives
 * ERROR_MORE_DATA, an index past the last subkey ERROR_NO_MORE_ITEMS. */
LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
/* Strings come back as 8-bit text with their terminator. Without a data buffer the size is
 * reported; a buffer too small gives ERROR_MORE_DATA with the size needed. */
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData);
/* Creates the value or replaces it; the key must be open with KEY_SET_VALUE (else
 * ERROR_ACCESS_DENIED). REG_SZ and REG_EXPAND_SZ data is 8-bit text, stored as the platform
 * keeps strings; without a terminator in cbData the text ends at cbData. */
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                              DWORD cbData);
LSTATUS WINAPI RegCloseKey(HKEY hKey);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_REGISTRY_H */
