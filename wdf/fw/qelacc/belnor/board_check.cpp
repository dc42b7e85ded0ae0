// The board's versions and identity, the family check and the image selection.
#include "board_check.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace belnor {

// The fields are filled before the library check, so a caller that gets TELVO_INVALID_DRIVER still
// holds the board's versions; after a failed status call the structure is untouched.
uint32_t board_get_versions(const TelvoApi &api, CAN_HANDLE handle, BoardVersions *versions, std::FILE *out) {
    CanStatusInfo info{};
    const uint32_t result = api.status(handle, &info);
    if (result != TELVO_SUCCESS) return result;
    versions->hardware = info.hw_version;
    versions->firmware = info.fw_version;
    versions->driver = info.drv_version;
    std::memcpy(versions->id, info.board_id, sizeof versions->id);
    versions->id[sizeof versions->id - 1] = '\0';  // the driver's text, bounded whatever it holds
    versions->features = info.features;
    if (info.lib_version < kMinLibraryVersion) {
        std::fprintf(out, "Update requires TELVO library V%d.%d.%d\n", version_major(kMinLibraryVersion),
                     version_minor(kMinLibraryVersion), version_patch(kMinLibraryVersion));
        return TELVO_INVALID_DRIVER;
    }
    return TELVO_SUCCESS;
}

// Works in place. Upper case comes first so that a lower-case prefix is recognised too: "can_k719"
// becomes "CAN_K719", then "K719". The move takes the terminator along and copes with the overlap.
void normalise_board_id(char *id) {
    for (char *p = id; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (std::strncmp(id, "CAN_", 4) == 0 && std::strlen(id) > 4) std::memmove(id, id + 4, std::strlen(id + 4) + 1);
}

bool board_in_family(const char *id) {
    const std::string_view ident(id);
    std::string_view list(kDefaultCardList);
    while (!list.empty()) {
        const size_t colon = list.find(':');
        const std::string_view token = list.substr(0, colon);
        // An empty token would be found in every identifier, so it is skipped.
        if (!token.empty() && ident.find(token) != std::string_view::npos) return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

// The pattern search is case-sensitive, so the identifier must be normalised beforehand. Hardware
// version 0x011E gives 0x1E = 30: an identifier with "719" takes entry 1, one with only "KORAB"
// entry 2.
int select_image(const FirmwareImageTable &table, const char *id, uint16_t hardware_version) {
    for (int i = 0; i < kImageCount; ++i) {
        const FirmwareImageEntry &e = table.entries[i];
        if (e.card_pattern && !std::strstr(id, e.card_pattern)) continue;
        if (e.hardware_id != (hardware_version & 0xFFu)) continue;
        return i;
    }
    return -1;
}

}  // namespace belnor
