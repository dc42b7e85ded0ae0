/* Thread-local storage slots. */
#ifndef K719_WIN32_TLS_H
#define K719_WIN32_TLS_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

/* A slot index whose value is NULL in every thread, or TLS_OUT_OF_INDEXES with
 * ERROR_NO_MORE_ITEMS when all are taken. */
DWORD WINAPI TlsAlloc(void);
BOOL WINAPI TlsFree(DWORD dwTlsIndex);
/* Sets the last error to ERROR_SUCCESS when the index is valid, so that a NULL value can be
 * told from a failure. */
LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex);
BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_TLS_H */
