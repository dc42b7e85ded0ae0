/* Libraries loaded at run time and the entry point the loader calls in each of them. */
#ifndef K719_WIN32_LIBRARY_H
#define K719_WIN32_LIBRARY_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reasons of a library's entry point DllMain(instance, reason, reserved). */
#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

typedef BOOL(WINAPI *PDLL_ENTRY)(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

/* Searches only the system directory for the library. */
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800u

/* A name without a path is looked up as the platform looks it up: in the program's directory,
 * the system directory, the Windows directory, the current directory and the directories of
 * PATH; a name with a path is loaded from there. Fails with ERROR_MOD_NOT_FOUND, or ERROR_DLL_INIT_FAILED when the
 * library's entry point refused the process attach. */
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
/* With LOAD_LIBRARY_SEARCH_SYSTEM32 the file is taken from the system directory only. */
HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
/* An exported function by name, or NULL with ERROR_PROC_NOT_FOUND. */
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);

/* The path of the module's file (NULL: the program's). Returns its length; a path that does not
 * fit is cut, terminated, and nSize returned with ERROR_INSUFFICIENT_BUFFER; 0 on failure. */
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

/* The system directory, without a trailing separator. Returns the length written without the
 * terminator, or the size needed with it when the buffer is too small; 0 on failure. */
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_LIBRARY_H */
