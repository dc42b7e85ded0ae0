/* Special folders of the shell. */
#ifndef K719_SHLOBJ_H
#define K719_SHLOBJ_H

#include "winuser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c

/* The folder's path (at most MAX_PATH characters); FALSE for a folder the machine does not
 * know. The folders are below the machine's state directory. */
BOOL WINAPI SHGetSpecialFolderPathA(HWND hwnd, LPSTR pszPath, int csidl, BOOL fCreate);

#ifdef __cplusplus
}
#endif

#endif /* K719_SHLOBJ_H */
