/* The error number of the calling thread's last failed call. */
#ifndef K719_WIN32_LAST_ERROR_H
#define K719_WIN32_LAST_ERROR_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_LAST_ERROR_H */
