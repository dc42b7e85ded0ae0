// The table of the carried images, in the order of the listing and of the image selection.
#include "firmware_images.h"
#include "image_data.h"

namespace belnor {

namespace {
constexpr FirmwareImageTable kTable = {
    kMaxImageSize,
    0,
    {
        {belnor_image_zav22_719, 0x100000, "(ZAV22)", "719", 22, 0},
        {belnor_image_zav30_719, 0x100000, "(ZAV30)", "719", 30, 0},
        {belnor_image_zav30_korab, 0x100000, "(ZAV30)", "KORAB", 30, 0},
    },
};
}  // namespace

const FirmwareImageTable &firmware_image_table() { return kTable; }

}  // namespace belnor
