// Build tool: writes one of the updater's FPGA configuration images (image_builder.h) to a file.
//   belnor_make_image <index 0..2> <output file>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image_builder.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <index 0..2> <output file>\n", argv[0]);
        return 2;
    }
    const std::string index(argv[1]);
    if (index.size() != 1 || index[0] < '0' || index[0] > '2') {
        std::fprintf(stderr, "%s: no image %s\n", argv[0], argv[1]);
        return 2;
    }
    const auto image = belnor::make_firmware_image(belnor::kImageRecipes[static_cast<size_t>(index[0] - '0')]);
    if (image.empty()) {
        std::fprintf(stderr, "%s: image %s does not carry exactly one version marker\n", argv[0], argv[1]);
        return 1;
    }
    std::FILE *f = std::fopen(argv[2], "wb");
    if (!f) {
        std::perror(argv[2]);
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), f) == image.size();
    if (std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
