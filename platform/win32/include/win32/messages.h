/* The platform's message texts of its error numbers. */
#ifndef K719_WIN32_MESSAGES_H
#define K719_WIN32_MESSAGES_H

#include <stdarg.h>

#include "win32/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

/* The system's text of an error number, for FORMAT_MESSAGE_FROM_SYSTEM alone (with
 * FORMAT_MESSAGE_IGNORE_INSERTS and a maximum width of 0 or FORMAT_MESSAGE_MAX_WIDTH_MASK). The
 * text ends with a line break, or with a blank instead under FORMAT_MESSAGE_MAX_WIDTH_MASK. The
 * characters stored without the terminator; 0 with ERROR_MR_MID_NOT_FOUND for a number the
 * system has no text for, ERROR_INSUFFICIENT_BUFFER when the buffer is too small, and
 * ERROR_INVALID_PARAMETER for the sources and options the stand-in does not have. */
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                            DWORD nSize, va_list *Arguments);

#ifdef __cplusplus
}
#endif

#endif /* K719_WIN32_MESSAGES_H */
