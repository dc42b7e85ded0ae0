// The listing of the carried images, printed at every start.
#include "firmware_images.h"

namespace belnor {

// Entries before a bad one are already printed when the listing stops, and later ones are not
// looked at. For an image with two differing versions the internal-error box comes out ahead of
// the corruption message.
bool image_list(const FirmwareImageTable &table, std::FILE *out) {
    std::fprintf(out, "Available FW images:\n");
    for (int i = 0; i < kImageCount; ++i) {
        const FirmwareImageEntry &e = table.entries[i];
        uint16_t v = 0;
        if (!image_get_version(e.length, e.image, &v, out)) {
            std::fprintf(out, "FW image corrupted ?!?. Failed to get version (%u)\n", static_cast<unsigned>(i));
            return false;
        }
        // Version word 0x004D prints as 0.0.77 (Hex: 0.0.4D). The CAN FD line is fixed text, not
        // read from the image.
        std::fprintf(out,
                     "  card-id          = \"*%s\" %s\n"
                     "  firmware-version = %d.%d.%d (Hex: %1X.%1X.%02X)\n"
                     "  firmware-length  = %d(0x%X)\n"
                     "  CAN FD support   = Yes\n\n",
                     e.card_pattern ? e.card_pattern : kDefaultCardList, e.description ? e.description : "",
                     version_major(v), version_minor(v), version_patch(v), version_major(v), version_minor(v),
                     version_patch(v), e.length, static_cast<unsigned>(e.length));
    }
    return true;
}

}  // namespace belnor
