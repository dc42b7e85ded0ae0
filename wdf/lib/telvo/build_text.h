// The library's build text: its build date and time and its compiler.
#pragma once

namespace telvo {
const char *build_text();
}  // namespace telvo
