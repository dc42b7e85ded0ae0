/* Closing handles of any kind. */
#ifndef K719_WIN32_HANDLES_H
#define K719_WIN32_HANDLES_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A device file's last handle starts the driver's cleanup of the file. A handle that is not
 * open fails with ERROR_INVALID_HANDLE. */
BOOL WINAPI CloseHandle(HANDLE hObject);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_HANDLES_H */
