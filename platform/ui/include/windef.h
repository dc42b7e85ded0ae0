/* Handle and record types of the windowing and drawing parts of the platform. */
#ifndef K719_WINDEF_H
#define K719_WINDEF_H

#include "win32/types.h"

/* Both message parameters are as wide as a pointer, so a record's address can travel in either. */
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;
typedef DWORD COLORREF;

typedef struct HICON__ *HICON;
typedef HICON HCURSOR;
typedef struct HMENU__ *HMENU;
typedef struct HDC__ *HDC;
typedef void *HGDIOBJ;
typedef struct HBRUSH__ *HBRUSH;
typedef struct HFONT__ *HFONT;
typedef struct HBITMAP__ *HBITMAP;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT *LPCRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a)&0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b)&0xff))) << 8))
/* The first argument lands in the low word: MAKELONG(100, 1) is 0x00010064. */
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a)&0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b)&0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l)&0xffff))
/* The cast to WORD drops what lies above bit 31, so a 64-bit value still gives bits 16 to 31. */
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
/* The DWORD step stops sign extension: with 0x8000 in the high word the LONG is negative, yet the
   upper half stays zero. */
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))

#endif /* K719_WINDEF_H */
