#pragma once
// Piece input and output: a read, prefetch or write of (piece, offset in piece, length) turned
// into positional reads and writes of the torrent's files (or of the piece-temp files of
// unwanted files kept there), opened through the session's open-file cache; and the hash test
// of a piece. Called on the session's event thread.
#include <stddef.h>
#include <stdint.h>

#include "libcorvex/metainfo.h"

struct cx_torrent;
struct iovec;

enum { CX_IO_READ = 0, CX_IO_PREFETCH = 1, CX_IO_WRITE = 2 };

// Each returns 0 or an errno: EINVAL for a piece beyond the torrent, ENOENT when reading a file
// that does not exist, EIO when a file ends before the bytes asked for, else the system's error.
// Short reads and writes are continued until every byte is done. A failed write gives the
// torrent its local error (an earlier local error is kept).
int cx_ioRead(struct cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, uint32_t len,
              uint8_t* setme);
int cx_ioPrefetch(struct cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, uint32_t len);
int cx_ioWrite(struct cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, uint32_t len,
               const uint8_t* writeme);
// The bytes of count buffers, one after another from (piece, begin), with as few system calls
// as the files allow (one per piece and file the range touches).
int cx_ioWritev(struct cx_torrent* tor, cx_piece_index_t piece, uint32_t begin,
                const struct iovec* iov, size_t count);

// The file holding the byte at (piece, pieceOffset) and the offset in it (files of length 0
// hold no byte).
void cx_ioFindFileLocation(const struct cx_torrent* tor, cx_piece_index_t piece,
                           uint32_t pieceOffset, cx_file_index_t* fileIndex, uint64_t* fileOffset);

// Whether the piece's data (blocks still in the block cache included) hashes to its SHA-1.
bool cx_ioTestPiece(struct cx_torrent* tor, cx_piece_index_t piece);
// The same for a piece its arriving blocks just completed: the bytes the block cache hashed as
// they came in are not read again.
bool cx_ioTestArrivedPiece(struct cx_torrent* tor, cx_piece_index_t piece);
