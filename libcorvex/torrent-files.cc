/*
 * Turns per-file settings into per-piece ones and moves file data to match.
 * cx_torrentInitFilePieces has to run first: the later code walks firstPiece and lastPiece, and
 * relies on files lying back to back, so that those sharing a piece are neighbours in the list. A
 * change of the wanted flag goes through setFileDND, which recovers bytes from the piece-temp
 * folder, updates the piece flags, drops piece-temp files no longer used and finishes the file if
 * it is complete. The Set functions add a request rebuild and the dirty mark, which the Init forms
 * leave to their caller.
 */
#include "libcorvex/torrent-files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libcorvex/cache.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/inout.h"
#include "libcorvex/log.h"
#include "libcorvex/peer-mgr.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-local.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

void cx_torrentInitFilePieces(cx_torrent* tor) {
    cx_info* inf = &tor->info;
    uint64_t offset = 0;
    for (cx_file_index_t i = 0; i < inf->fileCount; ++i) {
        cx_file* f = &inf->files[i];
        f->offset = offset;
        if (inf->pieceSize != 0) {
            f->firstPiece = static_cast<cx_piece_index_t>(offset / inf->pieceSize);
            // An empty file gets lastPiece equal to firstPiece, since offset + length - 1 would
            // fall before its start. With pieces of 16 bytes and lengths 10, 0 and 30, the offsets
            // are 0, 10 and 10 and the ranges 0-0, 0-0 and 0-2 (39 / 16 = 2).
            f->lastPiece =
                f->length == 0
                    ? f->firstPiece
                    : static_cast<cx_piece_index_t>((offset + f->length - 1) / inf->pieceSize);
        }
        offset += f->length;
    }
    // Needs a second loop: a piece's priority depends on the neighbours that share it, so all
    // ranges must be set before the first one is computed.
    for (cx_file_index_t i = 0; i < inf->fileCount; ++i)
        cx_torrentInitFilePriority(tor, i, inf->files[i].priority);
}

void cx_torrentPieceTempName(cx_piece_index_t piece, char name[16]) {
    // Ten digits, ".dat" and the terminator take 15 bytes, so even the largest 32-bit index fits
    // in the 16.
    snprintf(name, 16, "%010u.dat", static_cast<unsigned>(piece));
}

bool cx_torrentFindPieceTemp2(const cx_torrent* tor, cx_piece_index_t piece, const char** base,
                              char** subpath) {
    if (tor->pieceTempDir == nullptr || *tor->pieceTempDir == '\0')
        return false;
    char name[16];
    cx_torrentPieceTempName(piece, name);
    const std::string path = std::string(tor->pieceTempDir) + "/" + name;
    if (!cx_fileExists(path.c_str(), nullptr))
        return false;
    if (base != nullptr)
        *base = tor->pieceTempDir;
    if (subpath != nullptr)
        *subpath = cx_strdup(name);
    return true;
}

char* cx_torrentFindPieceTemp(const cx_torrent* tor, cx_piece_index_t piece) {
    if (!cx_torrentFindPieceTemp2(tor, piece, nullptr, nullptr))
        return nullptr;
    char name[16];
    cx_torrentPieceTempName(piece, name);
    return cx_strdup((std::string(tor->pieceTempDir) + "/" + name).c_str());
}

void cx_torrentRemovePieceTemp(cx_torrent* tor) {
    if (tor->pieceTempDir == nullptr || *tor->pieceTempDir == '\0')
        return;
    std::error_code ec;
    // With the error code passed in, a missing folder or a failed removal is ignored instead of
    // throwing.
    std::filesystem::remove_all(tor->pieceTempDir, ec);
}

// ---- priorities ----------------------------------------------------------------------------

namespace {

bool touches(const cx_file* f, cx_piece_index_t piece) {
    return f->firstPiece <= piece && piece <= f->lastPiece;
}

// The first file touching the piece, searching back from a file that touches it.
cx_file_index_t firstFileOfPiece(const cx_torrent* tor, cx_piece_index_t piece,
                                 cx_file_index_t hint) {
    while (hint > 0 && touches(&tor->info.files[hint - 1], piece))
        --hint;
    return hint;
}

// Takes the highest priority among the files touching the piece, then lets file ends override it.
// A normal file over pieces 3 to 7 makes 3 and 7 high and 4 to 6 normal; a low file sharing piece
// 3 does not pull it down. The hint must be a file that touches the piece, or the search starts
// outside the run.
cx_priority_t piecePriority(const cx_torrent* tor, cx_piece_index_t piece, cx_file_index_t hint) {
    cx_priority_t priority = CX_PRI_LOW;
    for (cx_file_index_t i = firstFileOfPiece(tor, piece, hint);
         i < tor->info.fileCount && touches(&tor->info.files[i], piece); ++i) {
        const cx_file* f = &tor->info.files[i];
        if (f->priority > priority)
            priority = f->priority;
        // The ends of a file that is not low are fetched first, so it can be previewed.
        if (f->priority >= CX_PRI_NORMAL && (piece == f->firstPiece || piece == f->lastPiece))
            priority = CX_PRI_HIGH;
    }
    return priority;
}

}  // namespace

void cx_torrentInitFilePriority(cx_torrent* tor, cx_file_index_t file, cx_priority_t priority) {
    if (file >= tor->info.fileCount)
        return;
    cx_file* f = &tor->info.files[file];
    // Stored before the loop, because piecePriority reads it back from the file.
    f->priority = priority;
    // The pieceCount bound matters for an empty file at the very end: with 32 bytes in pieces of
    // 16 its firstPiece is 2, one past the last piece.
    for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece && p < tor->info.pieceCount; ++p)
        tor->info.pieces[p].priority = piecePriority(tor, p, file);
}

void cx_torrentSetFilePriorities(cx_torrent* tor, const cx_file_index_t* files,
                                 cx_file_index_t fileCount, cx_priority_t priority) {
    SessionLock lock(tor->session);
    for (cx_file_index_t i = 0; i < fileCount; ++i)
        if (files[i] < tor->info.fileCount)
            cx_torrentInitFilePriority(tor, files[i], priority);
    // Done once after the whole list, not per file.
    cx_peerMgrRebuildRequests(tor);
    cx_torrentSetDirty(tor);
}

cx_priority_t* cx_torrentGetFilePriorities(const cx_torrent* tor) {
    // The extra element keeps the request above zero bytes for a torrent without files.
    auto* out = static_cast<cx_priority_t*>(cx_malloc0(tor->info.fileCount + 1));
    SessionLock lock(tor->session);
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i)
        out[i] = tor->info.files[i].priority;
    return out;
}

// ---- wanted flags --------------------------------------------------------------------------

namespace {

// The bytes of a file kept in the piece-temp file of one of its end pieces.
struct KeptBytes {
    cx_piece_index_t piece = 0;
    uint32_t offset = 0;  // in the piece
    std::string bytes;
};

// Reads what the piece-temp file of the piece holds of the file; false when it cannot be read.
bool readKept(cx_torrent* tor, const cx_file* f, cx_piece_index_t piece, KeptBytes* kept) {
    // The range is the overlap of piece and file. For a file at offset 10 with length 30 and
    // pieces of 16, piece 0 gives bytes 10 to 16 (offset 10, 6 bytes) and piece 1 gives 16 to 32
    // (offset 0, 16 bytes).
    const uint64_t pieceStart = static_cast<uint64_t>(piece) * tor->info.pieceSize;
    const uint64_t begin = std::max(pieceStart, f->offset);
    const uint64_t end =
        std::min(pieceStart + cx_torPieceCountBytes(tor, piece), f->offset + f->length);
    kept->piece = piece;
    kept->offset = static_cast<uint32_t>(begin - pieceStart);
    kept->bytes.assign(static_cast<size_t>(end - begin), '\0');
    return cx_ioRead(tor, piece, kept->offset, static_cast<uint32_t>(kept->bytes.size()),
                     reinterpret_cast<uint8_t*>(kept->bytes.data())) == 0;
}

bool fileHasData(cx_torrent* tor, cx_file_index_t file) {
    // Blocks still in the cache would leave the file absent on disk, so they are written before
    // looking for it.
    if (tor->session->cache != nullptr)
        cx_cacheFlushFile(tor->session->cache, tor, file);
    return cx_torrentFindFile2(tor, file, nullptr, nullptr, nullptr);
}

void removePieceTempFile(cx_torrent* tor, cx_piece_index_t piece) {
    // The open descriptor goes first; otherwise later writes could land in the already unlinked
    // file.
    cx_fdFileClose(tor->session, tor->uniqueId, piece, CX_FD_INDEX_PIECE);
    if (char* path = cx_torrentFindPieceTemp(tor, piece)) {
        remove(path);
        cx_free(path);
    }
}

// Whether the file or a neighbour sharing the piece (before it when back, else after it)
// has the flag set; empty neighbours count too.
template <typename Flag>
bool sharedPieceHas(const cx_torrent* tor, cx_file_index_t file, cx_piece_index_t piece, bool back,
                    Flag flag) {
    bool any = flag(tor->info.files[file]);
    if (back) {
        // Stops at the first earlier file that ends before this piece; since files are in order,
        // none further back can reach it.
        for (cx_file_index_t i = file; i > 0 && tor->info.files[i - 1].lastPiece == piece; --i)
            any |= flag(tor->info.files[i - 1]);
    } else {
        for (cx_file_index_t i = file + 1;
             i < tor->info.fileCount && tor->info.files[i].firstPiece == piece; ++i)
            any |= flag(tor->info.files[i]);
    }
    return any;
}

void setPieceFlags(cx_torrent* tor, cx_file_index_t file) {
    const cx_file* f = &tor->info.files[file];
    const auto wanted = [](const cx_file& x) { return !x.dnd; };
    // One direction is enough for each end: a file that continues past its first piece leaves no
    // room there for a later file, and likewise for earlier files in its last piece.
    const bool firstDnd = !sharedPieceHas(tor, file, f->firstPiece, true, wanted);
    const bool lastDnd = !sharedPieceHas(tor, file, f->lastPiece, false, wanted);
    cx_piece* pieces = tor->info.pieces;
    if (f->firstPiece == f->lastPiece) {
        // A file inside one piece can have neighbours on both sides, so the piece is skipped only
        // when neither side has a wanted file.
        pieces[f->firstPiece].dnd = firstDnd && lastDnd;
        return;
    }
    pieces[f->firstPiece].dnd = firstDnd;
    pieces[f->lastPiece].dnd = lastDnd;
    // Inner pieces hold bytes of this file alone and simply follow its flag.
    for (cx_piece_index_t p = f->firstPiece + 1; p < f->lastPiece; ++p)
        pieces[p].dnd = f->dnd;
}

// Reads the usept flags, so it must run after setFileDND has settled them; a piece-temp file stays
// as long as one file sharing the piece still uses it.
void cleanPieceTemp(cx_torrent* tor, cx_file_index_t file) {
    const cx_file* f = &tor->info.files[file];
    const auto usesPieceTemp = [](const cx_file& x) { return x.usept != 0; };
    const bool firstUsed = sharedPieceHas(tor, file, f->firstPiece, true, usesPieceTemp);
    const bool lastUsed = sharedPieceHas(tor, file, f->lastPiece, false, usesPieceTemp);
    if (f->firstPiece == f->lastPiece) {
        if (!firstUsed && !lastUsed)
            removePieceTempFile(tor, f->firstPiece);
        return;
    }
    if (!firstUsed)
        removePieceTempFile(tor, f->firstPiece);
    if (!lastUsed)
        removePieceTempFile(tor, f->lastPiece);
}

void setFileDND(cx_torrent* tor, cx_file_index_t file, bool dnd) {
    cx_file* f = &tor->info.files[file];
    // An unchanged flag ends here, which also makes a repeated index in the caller's list
    // harmless.
    if ((f->dnd != 0) == dnd || tor->info.pieceCount == 0)
        return;
    // A file wanted again takes back the bytes kept for it in the piece-temp folder.
    std::vector<KeptBytes> kept;
    bool readFailed = false;
    if (!dnd && f->usept) {
        for (cx_piece_index_t piece : {f->firstPiece, f->lastPiece}) {
            // First and last piece are the same for a file within one piece; its bytes are kept
            // once.
            if (!kept.empty() && kept.back().piece == piece)
                continue;
            // Cached blocks must reach the piece-temp file before it is looked for and read.
            if (tor->session->cache != nullptr)
                cx_cacheFlushPiece(tor->session->cache, tor, piece);
            if (!cx_torrentFindPieceTemp2(tor, piece, nullptr, nullptr))
                continue;
            KeptBytes k;
            if (readKept(tor, f, piece, &k))
                kept.push_back(std::move(k));
            else
                readFailed = true;
        }
    }
    const int8_t oldDnd = f->dnd;
    const int8_t oldUsept = f->usept;
    f->dnd = dnd ? 1 : 0;
    // Only an unwanted file without data on disk uses the piece-temp folder. The old usept stays
    // in force while fileHasData flushes, so blocks already cached go where they were meant to.
    // With bytes kept, usept becomes 0 before the writes below, which sends them to the file
    // itself.
    f->usept = kept.empty() ? (dnd && !fileHasData(tor, file)) : 0;
    bool failed = readFailed;
    for (const KeptBytes& k : kept)
        failed |= cx_ioWrite(tor, k.piece, k.offset, static_cast<uint32_t>(k.bytes.size()),
                             reinterpret_cast<const uint8_t*>(k.bytes.data())) != 0;
    // After a failed read or write the old flags return and cleanPieceTemp is not reached, so the
    // piece-temp files still hold the bytes.
    if (failed) {
        f->dnd = oldDnd;
        f->usept = oldUsept;
        return;
    }
    setPieceFlags(tor, file);
    cleanPieceTemp(tor, file);
    // A file can become complete here without another block arriving, for instance when the kept
    // bytes were all it lacked.
    if (cx_cpFileIsComplete(&tor->completion, file))
        cx_torrentFileCompleted(tor, file);
}

}  // namespace

void cx_torrentInitFileDLs(cx_torrent* tor, const cx_file_index_t* files, cx_file_index_t fileCount,
                           bool doDownload) {
    SessionLock lock(tor->session);
    for (cx_file_index_t i = 0; i < fileCount; ++i)
        if (files[i] < tor->info.fileCount)
            setFileDND(tor, files[i], !doDownload);
    // Runs after the loop, so that completion figures depending on the dnd flags are worked out
    // from the final ones.
    cx_cpInvalidateDND(&tor->completion);
}

void cx_torrentSetFileDLs(cx_torrent* tor, const cx_file_index_t* files, cx_file_index_t fileCount,
                          bool doDownload) {
    SessionLock lock(tor->session);
    // Takes the session lock again while it is held here, so the lock must be recursive. The outer
    // one keeps the flag changes and the rebuild together.
    cx_torrentInitFileDLs(tor, files, fileCount, doDownload);
    cx_peerMgrRebuildRequests(tor);
    cx_torrentSetDirty(tor);
}

void cx_torrentFileCompleted(cx_torrent* tor, cx_file_index_t file) {
    if (file >= tor->info.fileCount)
        return;
    // A file whose blocks did not all reach the disk is not finished.
    if (tor->session->cache != nullptr && cx_cacheFlushFile(tor->session->cache, tor, file) != 0)
        return;
    cx_fdFileClose(tor->session, tor->uniqueId, file, CX_FD_INDEX_FILE);
    const cx_file* f = &tor->info.files[file];
    const time_t now = time(nullptr);
    for (cx_piece_index_t p = f->firstPiece; p <= f->lastPiece && p < tor->info.pieceCount; ++p)
        tor->info.pieces[p].timeChecked = now;
    const char* base = nullptr;
    char* subpath = nullptr;
    if (!cx_torrentFindFile2(tor, file, &base, &subpath, nullptr))
        return;
    // The names differ only when the file was found as ".part"; a file already under its final
    // name needs no rename.
    if (strcmp(subpath, f->name) != 0) {
        const std::string from = std::string(base) + "/" + subpath;
        const std::string to = std::string(base) + "/" + f->name;
        // The partial and the final name share one folder, reached without a link; whatever
        // is already at the final name (someone's file, a link) is never replaced.
        const char* leaf = nullptr;
        const int dir = cx_openParentBelow(base, subpath, false, &leaf);
        const char* slash = strrchr(f->name, '/');
        // Both names are relative to the one open folder: "a/b.mkv.part" becomes leaf "b.mkv.part"
        // and target "b.mkv" inside "a". An existing target makes the call fail with EEXIST, which
        // becomes the torrent's local error.
        if (dir < 0 || renameat2(dir, leaf, dir, slash != nullptr ? slash + 1 : f->name,
                                 RENAME_NOREPLACE) != 0) {
            // Saved at once, since the logging calls may change errno.
            const int err = errno;
            cx_nerr(cx_torrentName(tor), "Error moving \"%s\" to \"%s\": %s", from.c_str(),
                    to.c_str(), cx_strerror(err));
            cx_torrentSetLocalError(tor, "%s (%s)", cx_strerror(err), to.c_str());
        }
        if (dir >= 0)
            close(dir);
    }
    cx_free(subpath);
}
