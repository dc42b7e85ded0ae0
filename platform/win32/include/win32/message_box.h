/* Message boxes. The machine has no screen: a box is recorded, printed to the standard error with
 * its answer, and answered at once with the default button (or the answer a program queued). */
#ifndef K719_WIN32_MESSAGE_BOX_H
#define K719_WIN32_MESSAGE_BOX_H

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_MESSAGE_BOX_H */
