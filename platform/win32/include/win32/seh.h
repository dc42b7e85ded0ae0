/* Structured exception handling: a hardware exception (an access violation, an illegal
 * instruction, an integer division by zero) raised inside a guarded routine ends the routine
 * and returns control to its guard, as a __try block with an __except filter that takes every
 * exception does. Objects in the frames that the exception leaves are not destroyed, so a
 * guarded routine holds no resources of its own across a call that may fault. */
#ifndef K719_WIN32_SEH_H
#define K719_WIN32_SEH_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXCEPTION_EXECUTE_HANDLER 1

typedef void(WINAPI *PGUARDED_ROUTINE)(PVOID context);

/* Calls routine(context) under an exception guard. Returns 0 when the routine returned, else
 * the exception code (EXCEPTION_ACCESS_VIOLATION, ...) of the exception that ended it. Guards
 * nest; an exception outside every guard goes to the process's previous handling. */
DWORD WINAPI GuardedCall(PGUARDED_ROUTINE routine, PVOID context);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_SEH_H */
