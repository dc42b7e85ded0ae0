/* Windows, dialogs, messages, resources and the keyboard. The machine has no screen: windows
 * are records with their controls' state, and a person's actions come from the test's driver
 * (k719sim/ui_control.h). Declarations written from the platform's documented behaviour. */
#ifndef K719_WINUSER_H
#define K719_WINUSER_H

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);
/* A dialog procedure differs from a window procedure in its return value: for most messages it
   only says whether the message was handled, and the message's own result goes through
   DWLP_MSGRESULT. */
typedef INT_PTR(CALLBACK *DLGPROC)(HWND, UINT, WPARAM, LPARAM);

/* Stands first in every larger notification record, such as PSHNOTIFY in prsht.h. A receiver of
   WM_NOTIFY can therefore read lParam as an NMHDR, look at code, and only then cast to the larger
   record that the code implies. Keep it the first member of such records. */
typedef struct tagNMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

/* Carries a 16-bit resource number in a pointer: 101 becomes the address 0x65. The result is no
   string and must not be read through. The cast to WORD cuts larger numbers down to their low 16
   bits. */
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
/* Tells a number from a name by the bits above the low word, which are zero for a number. Test
   this before reading a resource name as text; a null pointer counts as a number too. */
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

/* Messages */
#define WM_DESTROY 0x0002
#define WM_SETFOCUS 0x0007
#define WM_ENABLE 0x000A
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_SHOWWINDOW 0x0018
#define WM_SETFONT 0x0030
#define WM_GETFONT 0x0031
#define WM_NOTIFY 0x004E
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_CTLCOLORMSGBOX 0x0132
#define WM_CTLCOLOREDIT 0x0133
#define WM_CTLCOLORLISTBOX 0x0134
#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSCROLLBAR 0x0137
#define WM_CTLCOLORSTATIC 0x0138
#define WM_DEVICECHANGE 0x0219
/* Controls and dialogs number their own messages from here, so the same value can mean different
   things to different window classes. PSM_CHANGED in prsht.h, for one, is WM_USER + 104, that is
   0x0468. */
#define WM_USER 0x0400

/* Window styles */
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_BORDER 0x00800000L
/* Two bits, one of which is WS_BORDER. To ask whether a window has a caption, compare the masked
   style with the whole value; a test for non-zero is also true for a window with just a border. */
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_STATICEDGE 0x00020000L
#define CW_USEDEFAULT ((int)0x80000000)

/* Dialog styles */
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_CONTROL 0x0400L
#define DS_SHELLFONT (DS_SETFONT | 0x0040L)

/* Button styles, messages and notifications */
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_AUTORADIOBUTTON 0x00000009L
/* The button types are numbers, not flags, so mask the style and compare. BS_AUTORADIOBUTTON is 9
   and shares bit 0 with BS_DEFPUSHBUTTON, so a bit test would take one for the other. look_of in
   control_look.cpp selects on the masked value. */
#define BS_TYPEMASK 0x0000000FL
#define BS_BITMAP 0x00000080L
#define BS_MULTILINE 0x00002000L
#define BS_NOTIFY 0x00004000L
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_CLICK 0x00F5
#define BM_GETIMAGE 0x00F6
#define BM_SETIMAGE 0x00F7
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
/* As the code is zero, the wParam of a click's WM_COMMAND equals the bare control id. Code that
   tells notifications apart should still split it with LOWORD and HIWORD. */
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5

/* Static styles, messages and notifications */
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_BITMAP 0x0000000EL
/* Static types are numbers like the button types: SS_SIMPLE (0x0B) contains the bits of SS_ICON
   (0x03), so mask and compare. */
#define SS_TYPEMASK 0x0000001FL
#define SS_REALSIZECONTROL 0x00000040L
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
/* Together with SS_REALSIZECONTROL this keeps a static at its own size when an image is set; see
   fit_to_image in controls.cpp. */
#define SS_CENTERIMAGE 0x00000200L
#define SS_SUNKEN 0x00001000L
/* The icon travels in wParam here, while STM_SETIMAGE carries its handle in lParam and the image
   type in wParam. */
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173
#define STN_CLICKED 0
#define STN_DBLCLK 1

/* Edit styles and notifications */
#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_READONLY 0x0800L
#define ES_AUTOHSCROLL 0x0080L
#define ES_NUMBER 0x2000L
#define EN_CHANGE 0x0300

#define CBS_DROPDOWN 0x0002L
/* Contains the bit of CBS_DROPDOWN, so tell the two apart by comparing both low bits. */
#define CBS_DROPDOWNLIST 0x0003L
/* Shares the result with indexes and lengths, which start at 0, so compare before converting a
   result to an unsigned type. */
#define CB_ERR (-1)
#define CB_ADDSTRING 0x0143
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_RESETCONTENT 0x014B
#define CB_SETCURSEL 0x014E
#define CBN_SELCHANGE 1

/* Dialog results */
#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#endif
/* Shared by controls that nobody needs to address. Several controls of one dialog can carry it, so
   it does not pick out a particular one. */
#define IDC_STATIC (-1)

/* Window longs */
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
/* Where a dialog procedure stores a message's result before it returns TRUE, for example
   PSNRET_INVALID in answer to PSN_APPLY. */
#define DWLP_MSGRESULT 0
#define DWLP_USER 16

/* ShowWindow */
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#define SW_RESTORE 9

/* SetWindowPos */
#define HWND_TOP ((HWND)0)
#define HWND_TOPMOST ((HWND)-1)
/* The SWP_NO flags switch parts off: with SWP_NOSIZE the cx and cy arguments are ignored, with
   SWP_NOMOVE the x and y. */
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOACTIVATE 0x0010

/* System colours */
#define COLOR_MENU 4
#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15
#define COLOR_BTNTEXT 18
#define COLOR_BTNSHADOW 16
#define COLOR_HIGHLIGHT 13
#define COLOR_HIGHLIGHTTEXT 14
#define COLOR_GRAYTEXT 17

/* Images */
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x00000000
#define LR_LOADTRANSPARENT 0x00000020
#define LR_DEFAULTSIZE 0x00000040
#define LR_LOADMAP3DCOLORS 0x00001000
#define LR_SHARED 0x00008000

/* Virtual keys */
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_LSHIFT 0xA0
#define VK_RSHIFT 0xA1
#define VK_LCONTROL 0xA2
#define VK_RCONTROL 0xA3
#define VK_LMENU 0xA4
#define VK_RMENU 0xA5

/* Messages and windows */
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT WINAPI SendDlgItemMessageA(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam);
/* Windows of the stand-in have no queue: a posted message is sent at once. */
BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
/* For a child window hMenu is not a menu but the control's id cast to a handle, which is how
   CreateUpDownControl in controls.cpp passes its nID. */
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
HWND WINAPI GetParent(HWND hWnd);
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
int WINAPI GetDlgCtrlID(HWND hWnd);
BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString);
UINT WINAPI GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax);
BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned);
/* *lpTranslated is FALSE when the text is not a number (optional sign when bSigned, decimal
 * digits, blanks around) or does not fit in 32 bits. */
UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL *lpTranslated, BOOL bSigned);
BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck);
UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton);
BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString);
int WINAPI GetWindowTextA(HWND hWnd, LPSTR lpString, int nMaxCount);
BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable);
BOOL WINAPI IsWindowEnabled(HWND hWnd);
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI IsWindowVisible(HWND hWnd);
LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex);
LONG WINAPI GetWindowLongA(HWND hWnd, int nIndex);
int WINAPI GetClassNameA(HWND hWnd, LPSTR lpClassName, int nMaxCount);
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
/* A RECT can be passed as two points, with cPoints 2, since its four LONGs lie in the order of two
   POINTs. */
int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints);
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
HWND WINAPI FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName);
HWND WINAPI FindWindowExA(HWND hWndParent, HWND hWndChildAfter, LPCSTR lpszClass, LPCSTR lpszWindow);
BOOL WINAPI SetForegroundWindow(HWND hWnd);
BOOL WINAPI BringWindowToTop(HWND hWnd);
HWND WINAPI SetFocus(HWND hWnd);
HWND WINAPI GetFocus(void);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
DWORD WINAPI WaitForInputIdle(HANDLE hProcess, DWORD dwMilliseconds);

/* Dialogs from the module's templates. The modal loop is the test's driver: it acts on the
 * dialog (ui_control.h) and the dialog ends by EndDialog; a dialog that the driver leaves open
 * is cancelled as by the Escape key (WM_COMMAND IDCANCEL). */
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam);
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);

/* Resources */
int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int cx, int cy, UINT fuLoad);
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
BOOL WINAPI DestroyIcon(HICON hIcon);

/* Colours, keyboard, mouse */
DWORD WINAPI GetSysColor(int nIndex);
HBRUSH WINAPI GetSysColorBrush(int nIndex);
/* The top bit tells that the key is down, so the SHORT is negative then. Test the sign or mask
   with 0x8000 rather than comparing with 1. */
SHORT WINAPI GetAsyncKeyState(int vKey);
SHORT WINAPI GetKeyState(int nVirtKey);
UINT WINAPI GetDoubleClickTime(void);

/* Processes of other programs, as far as the windowing needs them. */
#define SYNCHRONIZE 0x00100000L
#define PROCESS_QUERY_INFORMATION 0x0400
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);

#ifdef __cplusplus
}
#endif

#endif /* K719_WINUSER_H */
