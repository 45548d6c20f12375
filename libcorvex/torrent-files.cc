#include "libcorvex/torrent-files.h"

#include <stdio.h>

#include <filesystem>
#include <string>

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
            f->lastPiece =
                f->length == 0
                    ? f->firstPiece
                    : static_cast<cx_piece_index_t>((offset + f->length - 1) / inf->pieceSize);
        }
        offset += f->length;
    }
}

void cx_torrentPieceTempName(cx_piece_index_t piece, char name[16]) {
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
    std::filesystem::remove_all(tor->pieceTempDir, ec);
}
