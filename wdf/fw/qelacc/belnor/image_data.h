// The bytes of the carried images (image_data.cpp); each symbol's _end twin marks its end.
#pragma once

#include <cstdint>

extern "C" {
extern const uint8_t belnor_image_zav22_719[];
extern const uint8_t belnor_image_zav22_719_end[];
extern const uint8_t belnor_image_zav30_719[];
extern const uint8_t belnor_image_zav30_719_end[];
extern const uint8_t belnor_image_zav30_korab[];
extern const uint8_t belnor_image_zav30_korab_end[];
}
