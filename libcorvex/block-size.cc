/*
 * Halves the piece size until it fits MAX_BLOCK_SIZE.
 */
#include "libcorvex/block-size.h"

uint32_t cx_getBlockSize(uint32_t pieceSize) {
    uint32_t b = pieceSize;
    while (b > MAX_BLOCK_SIZE)
        b /= 2;
    // Zero is tested first, avoiding division by it.
    if (b == 0 || pieceSize % b != 0)
        return 0;
    return b;
}
