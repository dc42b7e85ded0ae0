/* The configuration manager: device nodes and their status. */
#ifndef K719_CFGMGR32_H
#define K719_CFGMGR32_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef DWORD DEVINST, *PDEVINST;
typedef DWORD CONFIGRET;

#define CR_SUCCESS 0x00000000u
#define CR_INVALID_POINTER 0x00000003u
#define CR_INVALID_DEVNODE 0x00000005u
#define CR_NO_SUCH_DEVNODE 0x0000000Du

#define DN_ROOT_ENUMERATED 0x00000001u
#define DN_DRIVER_LOADED 0x00000002u
#define DN_ENUM_LOADED 0x00000004u
#define DN_STARTED 0x00000008u
#define DN_MANUAL 0x00000010u
#define DN_NEED_TO_ENUM 0x00000020u
#define DN_DISABLEABLE 0x00002000u
#define DN_HAS_PROBLEM 0x00000400u
#define DN_NT_ENUMERATOR 0x00800000u
#define DN_NT_DRIVER 0x01000000u

#define CM_PROB_FAILED_START 0x0000000Au
#define CM_PROB_DISABLED 0x00000016u

/* The status and problem number of a device node; CR_NO_SUCH_DEVNODE when it is not present. */
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst, ULONG ulFlags);

#ifdef __cplusplus
}
#endif

#endif /* K719_CFGMGR32_H */
