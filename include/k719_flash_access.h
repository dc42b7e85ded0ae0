/* The words the driver's flash commands (CanDebugCommand of k719_ioctl.h) and the firmware
 * updater share: the access word of the guarded debug commands, one value for boards with
 * CAN FD and one for the others, and the 3-byte maker tag that flash open recognises.
 *
 * They guard the board's configuration flash, so they are build settings: a build that
 * wants its own values defines the macros (for example with add_compile_definitions) for
 * the driver and the updater alike; without them the values below apply. The header
 * compiles as C11 and as C++. */
#ifndef K719_FLASH_ACCESS_H
#define K719_FLASH_ACCESS_H

#ifndef K719_FLASH_ACCESS_FD
#define K719_FLASH_ACCESS_FD 0x7A19F0D5u      /* boards whose card flags have CAN FD (0x8000) */
#endif
#ifndef K719_FLASH_ACCESS_CLASSIC
#define K719_FLASH_ACCESS_CLASSIC 0x7A19C1A5u /* every other board */
#endif

/* Maker tag at offsets 9-11 of a flash open. */
#ifndef K719_FLASH_MAKER_TAG0
#define K719_FLASH_MAKER_TAG0 0x51u /* 'Q' */
#endif
#ifndef K719_FLASH_MAKER_TAG1
#define K719_FLASH_MAKER_TAG1 0x45u /* 'E' */
#endif
#ifndef K719_FLASH_MAKER_TAG2
#define K719_FLASH_MAKER_TAG2 0x4Cu /* 'L' */
#endif

#endif /* K719_FLASH_ACCESS_H */
