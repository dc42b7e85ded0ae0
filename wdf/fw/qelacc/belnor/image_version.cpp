// The version marker of an image and the box shown when an image carries two versions.
#include <cstring>

#include "firmware_images.h"
#include "image_builder.h"

namespace belnor {
namespace {

void print_internal_error(std::FILE *out, uint16_t first, uint16_t second) {
    static constexpr char kBar[] = "|||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
    static_assert(sizeof kBar - 1 == 71);
    std::fprintf(out, "\r%s\n", kBar);
    std::fprintf(out, "|| Internal error! Contact the qel support. Codes: '%04x' '%04x'     ||\n",
                 static_cast<unsigned>(first), static_cast<unsigned>(first ^ second));
    std::fprintf(out, "%s\n", kBar);
}

}  // namespace

bool image_get_version(int32_t length, const uint8_t *image, uint16_t *version, std::FILE *out) {
    if (image == nullptr || version == nullptr) return false;
    bool found = false;
    uint16_t first = 0;
    // A marker is examined only where its version bytes (8 and 9) still lie inside the image.
    for (int32_t at = 0; at < length - 9; at += 2) {
        const uint8_t *m = image + at;
        if (std::memcmp(m, kMarkerBytes, sizeof kMarkerBytes) != 0) continue;
        const auto v = static_cast<uint16_t>(m[8] << 8 | m[9]);
        if (!found) {
            first = v;
            *version = v;
            found = true;
            continue;
        }
        if (v == first) return true;
        print_internal_error(out, first, v);
        return false;
    }
    return found;
}

}  // namespace belnor
