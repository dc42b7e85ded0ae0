/* Version resources of files: the VS_VERSIONINFO block and its queries. */
#ifndef K719_WINVER_H
#define K719_WINVER_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u
#define VFT_DRV 0x00000003u
#define VFT2_DRV_SYSTEM 0x00000007u

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

/* The size of the file's version block, or 0 (ERROR_RESOURCE_TYPE_NOT_FOUND, or
 * ERROR_FILE_NOT_FOUND) when it has none. */
DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
/* Copies at most dwLen bytes of the block. */
BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
/* "\" gives the VS_FIXEDFILEINFO, "\StringFileInfo\<lang><codepage>\<name>" a string (its
 * length in characters with the terminator in *puLen), "\VarFileInfo\Translation" the
 * translation words. Strings come back as 8-bit text inside the block. */
BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen);

#ifdef __cplusplus
}
#endif

#endif /* K719_WINVER_H */
