/* Device files: opening by name, device-control requests with and without an overlapped
 * record, their results and their cancellation. */
#ifndef K719_WIN32_FILE_IO_H
#define K719_WIN32_FILE_IO_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

/* The record of an overlapped request: Internal holds the request's status while it is
 * pending and after it, InternalHigh the bytes returned. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

/* Device paths "\\.\NAME\rest": NAME is a link in the device namespace, "\rest" the file
 * name that the device's driver receives. A missing link fails with ERROR_PATH_NOT_FOUND
 * when a file name follows it, else with ERROR_FILE_NOT_FOUND. The stand-in has no file
 * system: other paths fail with ERROR_NOT_SUPPORTED. */
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

/* On a file opened with FILE_FLAG_OVERLAPPED and with an OVERLAPPED record, a request that
 * pends fails with ERROR_IO_PENDING; its event is reset when the request starts and set when
 * it completes. Otherwise the call returns when the request has completed. The bytes returned
 * are reported for success (also without an output buffer); output data is copied back only
 * on success and at most the output buffer's length. */
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);

/* A request that is not complete fails with ERROR_IO_INCOMPLETE unless bWait is set. */
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
/* As above, waiting at most dwMilliseconds (INFINITE: until it completes; 0: not at all, which
 * fails with ERROR_IO_INCOMPLETE). A wait that ends first fails with WAIT_TIMEOUT. There are no
 * alertable waits here: bAlertable is ignored. */
BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                  DWORD dwMilliseconds, BOOL bAlertable);

/* CancelIo: the calling thread's requests on the file. CancelIoEx: every request on the file,
 * or the one of the OVERLAPPED record; none found fails with ERROR_NOT_FOUND. The requests
 * then complete with ERROR_OPERATION_ABORTED unless they were done already. */
BOOL WINAPI CancelIo(HANDLE hFile);
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

#ifdef UNICODE
#define CreateFile CreateFileW
#else
#define CreateFile CreateFileA
#endif

#ifdef __cplusplus
}
#endif

/* The record's layout for 64-bit and for 32-bit programs. */
#ifdef __cplusplus
#define K719_FILE_IO_ASSERT static_assert
#else
#define K719_FILE_IO_ASSERT _Static_assert
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
K719_FILE_IO_ASSERT(sizeof(OVERLAPPED) == 32, "OVERLAPPED size");
K719_FILE_IO_ASSERT(offsetof(OVERLAPPED, InternalHigh) == 8, "OVERLAPPED.InternalHigh");
K719_FILE_IO_ASSERT(offsetof(OVERLAPPED, hEvent) == 24, "OVERLAPPED.hEvent");
#elif UINTPTR_MAX == 0xFFFFFFFFu
K719_FILE_IO_ASSERT(sizeof(OVERLAPPED) == 20, "OVERLAPPED size");
K719_FILE_IO_ASSERT(offsetof(OVERLAPPED, InternalHigh) == 4, "OVERLAPPED.InternalHigh");
K719_FILE_IO_ASSERT(offsetof(OVERLAPPED, hEvent) == 16, "OVERLAPPED.hEvent");
#endif
#undef K719_FILE_IO_ASSERT

#endif /* K719_WIN32_FILE_IO_H */
