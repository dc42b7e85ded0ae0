// The API library's exports as the updater's table, and the text of a result code.
#include <cstring>

#include "updater.h"
#include "windows.h"

namespace belnor {

const TelvoApi kTelvoApi = {canOpen, canStatus, canIoctl, canFormatError, canClose};

namespace {
constexpr char kUnknownName[] = "TELVO_UNKNOWN";
}  // namespace

ErrorText error_text(const TelvoApi &api, uint32_t code) {
    ErrorText t{};
    api.format_error(code, 0, t.text, sizeof t.text);
    t.text[sizeof t.text - 1] = '\0';
    // The library's table names the codes of the system. Any other error number comes from the
    // platform (a driver's status as the platform converts it: 31 for a device that failed), and
    // the platform has the words for it.
    char name[sizeof t.text] = {};
    if (api.format_error(code, 1, name, sizeof name) != 0 || std::strncmp(name, kUnknownName, sizeof kUnknownName - 1) != 0)
        return t;
    char words[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, code, 0, words, sizeof words, nullptr);
    while (length > 0 && (words[length - 1] == ' ' || words[length - 1] == '\r' || words[length - 1] == '\n')) --length;
    if (length == 0) return t;
    const size_t kept = length < sizeof t.text - 1 ? length : sizeof t.text - 1;
    std::memcpy(t.text, words, kept);
    t.text[kept] = '\0';
    return t;
}

}  // namespace belnor
