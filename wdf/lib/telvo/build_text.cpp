#include "build_text.h"

namespace telvo {

const char *build_text() {
#if defined(__clang__)
    return __DATE__ " " __TIME__ " clang " __clang_version__;
#elif defined(__GNUC__)
    return __DATE__ " " __TIME__ " GCC " __VERSION__;
#else
    return __DATE__ " " __TIME__;
#endif
}

}  // namespace telvo
