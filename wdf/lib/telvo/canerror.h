// The table of result codes with their names and messages, and the bounded formatters
// that the library's text exports share. Internal to telvo: the exports wrap these in
// their fault guard.
#ifndef TELVO_CANERROR_H
#define TELVO_CANERROR_H

#include <cstdarg>
#include <cstdint>
#include <span>

#include "telvo_result.h"

namespace telvo {

struct ResultText {
    uint32_t code;
    const char* name;
    const char* message;
};

// Rows in search order; the last row (TELVO_UNKNOWN) stands for every code not above it.
std::span<const ResultText> result_table();

// The row of a code: the first row with that code, else the last row.
const ResultText& find_result(uint32_t code);

// The work of canFormatError without its fault guard. type is TELVO_FORMAT_MESSAGE or
// TELVO_FORMAT_NAME. Returns TELVO_SUCCESS, or TELVO_INVALID_PARAMETER without writing for
// a missing buffer, a size of 0 or another type. The text is cut to size - 1 characters
// and the rest of the buffer is zeroed; a code without a row gets " 0x%08X" appended when
// the buffer has room for all of it.
uint32_t format_error(uint32_t code, uint32_t type, char* buffer, uint32_t size);

// Formats into buffer, cut to size - 1 characters and always terminated when size is not
// 0 (nothing is written then). Returns the length of the complete text, so a result of
// size or more tells that the buffer was too small.
int32_t canFmtPrintf(char* buffer, uint32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int32_t canFmtVPrintf(char* buffer, uint32_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

}  // namespace telvo

#endif  // TELVO_CANERROR_H
