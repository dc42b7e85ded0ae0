/* Files on the machine's disk, the Windows directory and the 32-bit system directory. Paths
 * use backslashes or slashes; a drive-less path is taken as it is. */
#ifndef K719_WIN32_FILES_H
#define K719_WIN32_FILES_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_PATH 260

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

/* INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND when nothing is there. */
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);

/* Both return the length written without the terminator, or the size needed with it when the
 * buffer is too small; 0 on failure. The machine is 64-bit, so the 32-bit system directory
 * exists. */
UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT WINAPI GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize);

/* Text for an attached debugger; the stand-in keeps it for tests. */
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);

void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI GetCurrentProcessId(void);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_FILES_H */
