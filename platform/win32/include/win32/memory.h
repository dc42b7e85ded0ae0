/* Local memory blocks. */
#ifndef K719_WIN32_MEMORY_H
#define K719_WIN32_MEMORY_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

typedef HANDLE HLOCAL;

/* Only fixed blocks: the handle is the block's address. Fails with ERROR_NOT_ENOUGH_MEMORY. */
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
/* Returns NULL on success, as the platform does. */
HLOCAL WINAPI LocalFree(HLOCAL hMem);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_MEMORY_H */
