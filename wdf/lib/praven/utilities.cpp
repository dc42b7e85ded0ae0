// The library's version, a byte copier, the data callbacks of the transfers, and the names that
// this library answers without doing anything.
#include <cstring>

#include "cal_handle.h"

using namespace praven;

extern "C" int32_t canCalGetVersion(uint16_t *version, char *name) {
    if (!version) return CAL_INVALID_PARAMETER;
    *version = CAL_VERSION;
    static constexpr char kName[8] = "CAN CAL";
    if (name) std::memcpy(name, kName, sizeof kName);
    return CAL_SUCCESS;
}

extern "C" void canCalCopy(const uint8_t *source, uint8_t *destination, const char *counts) {
    if (!source || !destination || !counts) return;
    for (; *counts != 0; ++counts) {
        const auto n = static_cast<signed char>(*counts);
        if (n <= 0) continue;
        std::memcpy(destination, source, static_cast<size_t>(n));
        source += n;
        destination += n;
    }
}

extern "C" int32_t canCalInstallProviderHandler(CalHandle *handle, CalProvider function, void *user) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (handle->provider && function) return CAL_INVALID_PARAMETER;
    handle->provider = function;
    handle->provider_user = user;
    return CAL_SUCCESS;
}

extern "C" int32_t canCalInstallConsumerHandler(CalHandle *handle, CalConsumer function, void *user) {
    if (!cal_valid(handle)) return CAL_INVALID_HANDLE;
    if (handle->consumer && function) return CAL_INVALID_PARAMETER;
    handle->consumer = function;
    handle->consumer_user = user;
    return CAL_SUCCESS;
}

namespace {
int32_t not_available() { return CAL_NOT_AVAILABLE; }
}  // namespace

extern "C" int32_t canCalFileDownload(void) { return not_available(); }
extern "C" int32_t canCalFileUpload(void) { return not_available(); }
extern "C" int32_t canCalGetError(void) { return not_available(); }
extern "C" int32_t canCalInstallUserHandler(void) { return not_available(); }
extern "C" int32_t canCalMultiWrite(void) { return not_available(); }
