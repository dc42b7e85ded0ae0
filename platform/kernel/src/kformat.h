// printf-style formatting with the kernel platform's conventions, for narrow and wide output.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace sim::kernel {

// Formats into buf (cap characters including the terminator; nothing is written when cap is 0)
// and returns the length the whole result would have, without the terminator.
// Conventions: "l" is 32-bit; "ll", "I64" and "j" 64-bit; "I", "z" and "t" pointer-sized;
// "%s" is a string of the output's own width and "%S" the other width; "%hs" is always narrow
// and "%ls"/"%ws" always wide; "%Z" a counted narrow string, "%wZ" a counted wide string;
// "%p" prints 16 upper-case hex digits; "%n" writes nothing.
size_t vformat(char *buf, size_t cap, const char *fmt, va_list ap);
size_t vformat(char16_t *buf, size_t cap, const char16_t *fmt, va_list ap);

}  // namespace sim::kernel
