// The image files the build generates (make_image.cpp), placed into the program's read-only
// data as they are. BELNOR_IMAGE_0..2 name the files.
#include "image_data.h"

#define BELNOR_INCBIN(symbol, file)                     \
    __asm__(".section .rodata." #symbol ",\"a\",@progbits\n" \
            ".balign 16\n"                              \
            ".globl " #symbol "\n"                      \
            ".type " #symbol ", @object\n"              \
            #symbol ":\n"                               \
            ".incbin \"" file "\"\n"                    \
            ".size " #symbol ", . - " #symbol "\n"      \
            ".globl " #symbol "_end\n"                  \
            #symbol "_end:\n"                           \
            ".previous\n")

BELNOR_INCBIN(belnor_image_zav22_719, BELNOR_IMAGE_0);
BELNOR_INCBIN(belnor_image_zav30_719, BELNOR_IMAGE_1);
BELNOR_INCBIN(belnor_image_zav30_korab, BELNOR_IMAGE_2);
