#pragma once
// A torrent's files: their positions, priorities and wanted flags (which pieces inherit), what
// happens when a file is complete, and the piece-temp folder: one file per piece ("%010u.dat",
// the piece's bytes at their offsets in the piece) holding the bytes of unwanted files without
// data on disk that share pieces with wanted files. Made wanted again, such a file gets those
// bytes back. All under the session lock (the public functions take it).
#include "libcorvex/metainfo.h"
#include "libcorvex/priority.h"

struct cx_torrent;

// Each file's position in the torrent and its first and last piece, from the file lengths;
// then every piece's priority from the files that touch it.
void cx_torrentInitFilePieces(struct cx_torrent* tor);

// Sets the file's priority and recomputes its pieces'.
void cx_torrentInitFilePriority(struct cx_torrent* tor, cx_file_index_t file,
                                cx_priority_t priority);
// Applies the priority to the listed files (indexes beyond the files are skipped); dirty.
void cx_torrentSetFilePriorities(struct cx_torrent* tor, const cx_file_index_t* files,
                                 cx_file_index_t fileCount, cx_priority_t priority);
// A new array (free with cx_free) of one priority per file.
cx_priority_t* cx_torrentGetFilePriorities(const struct cx_torrent* tor);
// Changes the wanted flag of the listed files (indexes beyond the files are skipped); the Set
// form also marks the torrent dirty.
void cx_torrentInitFileDLs(struct cx_torrent* tor, const cx_file_index_t* files,
                           cx_file_index_t fileCount, bool doDownload);
void cx_torrentSetFileDLs(struct cx_torrent* tor, const cx_file_index_t* files,
                          cx_file_index_t fileCount, bool doDownload);
// The file's last block arrived: its pieces count as checked now and a ".part" file takes its
// own name. Its cached blocks are written first; when that fails the file is left as it is.
void cx_torrentFileCompleted(struct cx_torrent* tor, cx_file_index_t file);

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
