/* Starting programs and opening files through the shell. */
#ifndef K719_SHELLAPI_H
#define K719_SHELLAPI_H

#include "winuser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SE_ERR_FNF 2
#define SE_ERR_NOASSOC 31

/* Gives a value above 32 on success. Programs of the system ("regedit.exe", "eventvwr.exe") are
 * known by name; a file given by path must exist. */
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters, LPCSTR lpDirectory,
                               INT nShowCmd);

#ifdef __cplusplus
}
#endif

#endif /* K719_SHELLAPI_H */
