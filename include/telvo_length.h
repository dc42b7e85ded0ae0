/* Number of data bytes of a frame from its length byte. The driver and the library use this one
 * table so that they never disagree on how many bytes a record carries. The header compiles as
 * C11 and as C++. */
#ifndef TELVO_LENGTH_H
#define TELVO_LENGTH_H

#include "telvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Indexed by the length byte rotated left by one bit, AND 0x3F: bit 0 the CAN FD flag, bits 1..4
 * the DLC, bit 5 the remote flag. Classic frames: DLC 0..8 give 0..8, DLC 9..15 give 8, remote
 * frames 0. CAN FD frames (with or without bit 0x10, which there means no bit-rate switch): 0..8,
 * 12, 16, 20, 24, 32, 48, 64. */
static inline unsigned can_data_length(uint8_t len) {
    static const uint8_t table[64] = {
        0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7,
        8, 8, 8, 12, 8, 16, 8, 20, 8, 24, 8, 32, 8, 48, 8, 64,
        0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7,
        0, 8, 0, 12, 0, 16, 0, 20, 0, 24, 0, 32, 0, 48, 0, 64,
    };
    return table[(((unsigned)len << 1) | ((unsigned)len >> 7)) & 0x3Fu];
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TELVO_LENGTH_H */
