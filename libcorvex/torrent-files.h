#pragma once
// A torrent's piece-temp folder: one file per piece ("%010u.dat", the piece's bytes at their
// offsets in the piece) holding the bytes of unwanted files that share pieces with wanted ones.
#include "libcorvex/metainfo.h"

struct cx_torrent;

// Each file's position in the torrent and its first and last piece, from the file lengths;
// then every piece's priority from the files that touch it.
void cx_torrentInitFilePieces(struct cx_torrent* tor);

// The piece file's name: ten decimal digits of the piece index, then ".dat".
void cx_torrentPieceTempName(cx_piece_index_t piece, char name[16]);
// Whether the piece-temp file of the piece exists; hands back (each when asked) the folder
// (owned by the torrent) and a new copy of the file name (free with cx_free).
bool cx_torrentFindPieceTemp2(const struct cx_torrent* tor, cx_piece_index_t piece,
                              const char** base, char** subpath);
// The full path of the piece's piece-temp file (free with cx_free), or NULL when it does not
// exist.
char* cx_torrentFindPieceTemp(const struct cx_torrent* tor, cx_piece_index_t piece);
// Deletes the piece-temp folder with everything in it.
void cx_torrentRemovePieceTemp(struct cx_torrent* tor);
