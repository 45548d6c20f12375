#pragma once
// The block size of a piece size: blocks are the unit of requests between peers, so a piece
// must split into whole blocks. Kept apart from the torrent module so that the metadata parser,
// which checks it, does not pull the engine in.
#include <cstdint>

// Largest block a peer may request.
enum { MAX_BLOCK_SIZE = 16384 };

// The piece size halved while it exceeds MAX_BLOCK_SIZE; 0 when the piece size is 0 or the
// result does not divide it.
uint32_t cx_getBlockSize(uint32_t pieceSize);
