#include "libcorvex/inout.h"

#include <errno.h>
#include <openssl/evp.h>
#include <limits.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/stats.h"
#include "libcorvex/torrent-files.h"
#include "libcorvex/torrent-local.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

namespace {

const char* torName(const cx_torrent* tor) {
    return tor->info.name != nullptr ? tor->info.name : "";
}

// Where one stretch of a file's bytes lives: the file itself, or the piece file of the piece.
struct Target {
    uint32_t index;
    cx_fd_index_type type;
    uint64_t offset;
    uint64_t size;
};

Target targetOf(const cx_torrent* tor, cx_file_index_t fileIndex, uint64_t fileOffset,
                cx_piece_index_t piece, uint32_t pieceOffset) {
    const cx_file* file = &tor->info.files[fileIndex];
    if (file->usept)
        return {piece, CX_FD_INDEX_PIECE, pieceOffset, cx_torPieceCountBytes(tor, piece)};
    return {fileIndex, CX_FD_INDEX_FILE, fileOffset, file->length};
}

// Where the target is on disk, or where a write creates it: a folder and a path below it.
struct TargetPlace {
    std::string base;
    std::string subpath;
};

// The place of the target; false when a read finds nothing.
bool targetPlace(const cx_torrent* tor, const Target& t, int ioMode, TargetPlace* place) {
    if (t.type == CX_FD_INDEX_PIECE) {
        char name[16];
        cx_torrentPieceTempName(t.index, name);
        *place = {tor->pieceTempDir != nullptr ? tor->pieceTempDir : "", name};
        return ioMode == CX_IO_WRITE || cx_statBelow(place->base.c_str(), name, nullptr);
    }
    const char* base = nullptr;
    char* subpath = nullptr;
    if (cx_torrentFindFile2(tor, t.index, &base, &subpath, nullptr)) {
        *place = {base, subpath};
        cx_free(subpath);
        return true;
    }
    if (ioMode != CX_IO_WRITE)
        return false;
    const cx_file* file = &tor->info.files[t.index];
    const char* dir = tor->currentDir != nullptr ? tor->currentDir : tor->downloadDir;
    std::string name = file->name;
    if (cx_sessionIsIncompleteFileNamingEnabled(tor->session))
        name += ".part";
    *place = {dir != nullptr ? dir : "", name};
    return true;
}

// An open descriptor of the target fit for the mode, or -1 with errno. A link where the file or
// one of its folders should be fails it (ELOOP).
int targetDescriptor(cx_torrent* tor, const Target& t, int ioMode) {
    cx_session* s = tor->session;
    const bool writable = ioMode == CX_IO_WRITE;
    int fd = cx_fdFileGetCached(s, tor->uniqueId, t.index, t.type, writable);
    if (fd >= 0)
        return fd;
    TargetPlace place;
    if (!targetPlace(tor, t, ioMode, &place)) {
        errno = ENOENT;
        return -1;
    }
    if (!cx_isSafeDataFolder(place.base.c_str())) {
        cx_nerr(torName(tor), "No folder to write \"%s\" in", place.subpath.c_str());
        errno = EINVAL;
        return -1;
    }
    const bool wanted = t.type == CX_FD_INDEX_FILE && !tor->info.files[t.index].dnd;
    const cx_preallocation_mode prealloc =
        writable && wanted ? cx_sessionGetPreallocation(s) : CX_PREALLOCATE_NONE;
    fd = cx_fdFileCheckout(s, tor->uniqueId, t.index, t.type, place.base.c_str(),
                           place.subpath.c_str(), writable, prealloc, t.size, tor->info.hashString);
    if (fd < 0) {
        const int err = errno;
        cx_nerr(torName(tor), "cx_fdFileCheckout failed for \"%s/%s\": %s", place.base.c_str(),
                place.subpath.c_str(), cx_strerror(err));
        errno = err;
        return -1;
    }
    if (writable)
        cx_statsFileCreated(s);
    return fd;
}

// The bytes a transfer moves, as a list of buffers consumed from the front; empty for a prefetch.
struct Cursor {
    std::vector<iovec> iov;
    size_t first = 0;  // the first buffer not yet consumed whole
};

// Takes the next len bytes of the cursor as buffers of their own.
std::vector<iovec> takeBytes(Cursor* cur, size_t len) {
    std::vector<iovec> part;
    while (len > 0 && cur->first < cur->iov.size()) {
        iovec& v = cur->iov[cur->first];
        const size_t n = std::min(len, v.iov_len);
        part.push_back({v.iov_base, n});
        v.iov_base = static_cast<uint8_t*>(v.iov_base) + n;
        v.iov_len -= n;
        len -= n;
        if (v.iov_len == 0)
            ++cur->first;
    }
    return part;
}

// Reads or writes every byte of the buffers with as few calls as the kernel allows, going on
// after short transfers and interruptions; 0 or an errno (EIO when the file ends first).
int transferAll(int fd, int ioMode, std::vector<iovec> part, uint64_t offset) {
    Cursor cur{std::move(part), 0};
    while (cur.first < cur.iov.size()) {
        const int count = static_cast<int>(std::min<size_t>(cur.iov.size() - cur.first, IOV_MAX));
        const iovec* at = cur.iov.data() + cur.first;
        const ssize_t n = ioMode == CX_IO_WRITE ? pwritev(fd, at, count, static_cast<off_t>(offset))
                                                : preadv(fd, at, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        takeBytes(&cur, static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

int readOrWriteBytes(cx_torrent* tor, int ioMode, cx_file_index_t fileIndex, uint64_t fileOffset,
                     cx_piece_index_t piece, uint32_t pieceOffset, Cursor* cur, size_t len) {
    const cx_file* file = &tor->info.files[fileIndex];
    if (file->length == 0)
        return 0;
    const Target t = targetOf(tor, fileIndex, fileOffset, piece, pieceOffset);
    const int fd = targetDescriptor(tor, t, ioMode);
    if (fd < 0)
        return errno;
    if (ioMode == CX_IO_PREFETCH) {
        cx_prefetch(fd, static_cast<off_t>(t.offset), len);
        return 0;
    }
    const int err = transferAll(fd, ioMode, takeBytes(cur, len), t.offset);
    if (err != 0)
        cx_nerr(
            torName(tor),
            ioMode == CX_IO_WRITE ? "write failed for \"%s\": %s" : "read failed for \"%s\": %s",
            file->name, cx_strerror(err));
    return err;
}

int readOrWritePiece(cx_torrent* tor, int ioMode, cx_piece_index_t piece, uint32_t pieceOffset,
                     Cursor* cur, size_t len) {
    if (piece >= tor->info.pieceCount)
        return EINVAL;
    // A range may go on into the following pieces, not past the torrent's end.
    if (pieceOffset >= cx_torPieceCountBytes(tor, piece) ||
        cx_pieceOffset(tor, piece, pieceOffset, 0) + len > tor->info.totalSize)
        return EINVAL;
    cx_file_index_t fileIndex = 0;
    uint64_t fileOffset = 0;
    cx_ioFindFileLocation(tor, piece, pieceOffset, &fileIndex, &fileOffset);
    int err = 0;
    while (len > 0 && err == 0 && fileIndex < tor->info.fileCount) {
        const cx_file* file = &tor->info.files[fileIndex];
        const uint64_t leftInPiece = cx_torPieceCountBytes(tor, piece) - pieceOffset;
        const uint64_t leftInFile = file->length - fileOffset;
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({leftInPiece, leftInFile, static_cast<uint64_t>(len)}));
        err = readOrWriteBytes(tor, ioMode, fileIndex, fileOffset, piece, pieceOffset, cur, n);
        len -= n;
        pieceOffset += static_cast<uint32_t>(n);
        fileOffset += n;
        if (pieceOffset == cx_torPieceCountBytes(tor, piece)) {
            ++piece;
            pieceOffset = 0;
        }
        if (fileOffset == file->length) {
            ++fileIndex;
            fileOffset = 0;
        }
    }
    if (err == 0 && len > 0)
        err = EINVAL;  // the files end before the torrent does: metadata out of order
    if (err != 0 && ioMode == CX_IO_WRITE && tor->error != CX_STAT_LOCAL_ERROR) {
        char* path =
            cx_buildPath(tor->downloadDir != nullptr ? tor->downloadDir : "",
                         tor->info.files[std::min(fileIndex, tor->info.fileCount - 1)].name,
                         static_cast<char*>(nullptr));
        cx_torrentSetLocalError(tor, "%s (%s)", cx_strerror(err), path);
        cx_free(path);
    }
    return err;
}

}  // namespace

int cx_ioRead(cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, uint32_t len,
              uint8_t* setme) {
    Cursor cur{{{setme, len}}, 0};
    return readOrWritePiece(tor, CX_IO_READ, piece, begin, &cur, len);
}

int cx_ioPrefetch(cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, uint32_t len) {
    Cursor none;
    return readOrWritePiece(tor, CX_IO_PREFETCH, piece, begin, &none, len);
}

int cx_ioWrite(cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, uint32_t len,
               const uint8_t* writeme) {
    // Written bytes are only read, never changed.
    const iovec one{const_cast<uint8_t*>(writeme), len};
    return cx_ioWritev(tor, piece, begin, &one, 1);
}

int cx_ioWritev(cx_torrent* tor, cx_piece_index_t piece, uint32_t begin, const struct iovec* iov,
                size_t count) {
    Cursor cur{std::vector<iovec>(iov, iov + count), 0};
    size_t len = 0;
    for (size_t i = 0; i < count; ++i)
        len += iov[i].iov_len;
    return readOrWritePiece(tor, CX_IO_WRITE, piece, begin, &cur, len);
}

void cx_ioFindFileLocation(const cx_torrent* tor, cx_piece_index_t piece, uint32_t pieceOffset,
                           cx_file_index_t* fileIndex, uint64_t* fileOffset) {
    const uint64_t pos = cx_pieceOffset(tor, piece, pieceOffset, 0);
    // The first file whose end lies beyond pos; empty files end where they begin, so they are
    // passed over.
    cx_file_index_t lo = 0;
    cx_file_index_t hi = tor->info.fileCount;
    while (lo < hi) {
        const cx_file_index_t mid = lo + (hi - lo) / 2;
        const cx_file* f = &tor->info.files[mid];
        if (f->offset + f->length <= pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    *fileIndex = lo;
    *fileOffset = lo < tor->info.fileCount ? pos - tor->info.files[lo].offset : 0;
}

namespace {

// Whether the piece hashes to its SHA-1, its first `from` bytes already in ctx and the rest read
// from the block cache or else from disk.
bool finishPieceHash(cx_torrent* tor, cx_piece_index_t piece, EVP_MD_CTX* ctx, uint32_t from) {
    const uint32_t total = cx_torPieceCountBytes(tor, piece);
    if (from < total)
        cx_ioPrefetch(tor, piece, from, total - from);
    std::vector<uint8_t> buf(tor->blockSize);
    for (uint32_t offset = from; offset < total;) {
        const uint32_t len = std::min<uint32_t>(tor->blockSize, total - offset);
        if (cx_cacheReadBlock(tor->session->cache, tor, piece, offset, len, buf.data()) != 0 ||
            EVP_DigestUpdate(ctx, buf.data(), len) != 1)
            return false;
        offset += len;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    return EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1 && digestLen == 20 &&
           memcmp(digest, tor->info.pieces[piece].hash, 20) == 0;
}

}  // namespace

bool cx_ioTestPiece(cx_torrent* tor, cx_piece_index_t piece) {
    if (piece >= tor->info.pieceCount)
        return false;
    const auto ctx = cx_sha1New();
    return ctx != nullptr && finishPieceHash(tor, piece, ctx.get(), 0);
}

bool cx_ioTestArrivedPiece(cx_torrent* tor, cx_piece_index_t piece) {
    if (piece >= tor->info.pieceCount)
        return false;
    const auto ctx = cx_sha1New();
    if (ctx == nullptr)
        return false;
    const uint32_t from = cx_cacheTakePieceHash(tor->session->cache, tor, piece, ctx.get());
    return finishPieceHash(tor, piece, ctx.get(), from);
}
