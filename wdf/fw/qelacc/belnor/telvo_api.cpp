// The API library's exports as the updater's table, and the text of a result code.
#include "updater.h"

namespace belnor {

const TelvoApi kTelvoApi = {canOpen, canStatus, canIoctl, canFormatError, canClose};

ErrorText error_text(const TelvoApi &api, uint32_t code) {
    ErrorText t{};
    api.format_error(code, 0, t.text, sizeof t.text);
    t.text[sizeof t.text - 1] = '\0';
    return t;
}

}  // namespace belnor
