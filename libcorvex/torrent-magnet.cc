/*
 * Collects a torrent's info dictionary in the buffer at incompleteMetadata and then turns the
 * torrent into one with full metadata. A size hint creates the buffer, requests rotate through
 * piecesNeeded, and a stored piece leaves that list; when the list empties, the whole is hashed
 * and goes to installMetadata, which a leftover .torrent with full metadata also passes through.
 * Requests and pieces have no effect before the hint or once the check has freed the buffer. For a
 * torrent with metadata the flow is reversed: pieces are read from its saved .torrent at an offset
 * remembered in the torrent, which an install resets.
 */
#include "libcorvex/torrent-magnet.h"

#include <event2/buffer.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libcorvex/bencode.h"
#include "libcorvex/block-size.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cx-assert.h"
#include "libcorvex/log.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/resume.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/web.h"

// One piece still missing. It exists only while the piece is needed, so a received piece has no
// node.
struct metadata_node {
    time_t requestedAt;  // 0: never
    int piece;
};

// The buffer has its full size from the start, so a piece can arrive in any order and be copied
// straight to its place. The pieces received are pieceCount less the length of piecesNeeded.
struct cx_incomplete_metadata {
    std::vector<uint8_t> metadata;
    int metadata_size = 0;
    int pieceCount = 0;
    std::vector<metadata_node> piecesNeeded;  // in request order
};

namespace {

const char* torName(const cx_torrent* tor) {
    return cx_torrentName(tor);
}

// The saved .torrent's info dictionary: where it lies and how long it is. Found once (a change
// of the trackers rewrites the file and forgets it); a file without one serves nothing.
bool locateInfoDict(cx_torrent* tor) {
    if (tor->infoDictOffsetIsCached)
        return tor->infoDictLength > 0;
    // Set before the search, so a failed one is remembered too (length 0) and later requests do
    // not load the file again.
    tor->infoDictOffsetIsCached = true;
    tor->infoDictOffset = 0;
    tor->infoDictLength = 0;
    size_t fileLen = 0;
    uint8_t* file =
        tor->info.torrent != nullptr ? cx_loadFile(tor->info.torrent, &fileLen) : nullptr;
    size_t offset = 0;
    size_t len = 0;
    // Both values are kept as int, so larger ones count as not found. An empty dictionary is
    // refused because length 0 means there is none.
    if (file != nullptr && cx_metainfoFindInfo(file, fileLen, &offset, &len) && len > 0 &&
        len <= static_cast<size_t>(INT32_MAX) && offset <= static_cast<size_t>(INT32_MAX)) {
        tor->infoDictOffset = static_cast<int>(offset);
        tor->infoDictLength = static_cast<int>(len);
    }
    cx_free(file);
    return tor->infoDictLength > 0;
}

// Removes a resume file kept under another name of the torrent (its magnet name).
void removeResumeNamed(cx_torrent* tor, char* name) {
    // cx_torrentRemoveResume takes only the torrent, so the other name is put in for the call. The
    // torrent's own pointer must come back afterwards, since name belongs to the caller.
    char* own = tor->info.name;
    tor->info.name = name;
    cx_torrentRemoveResume(tor);
    tor->info.name = own;
}

// The magnet's saved metainfo with the info dictionary added as its bytes came; empty on a
// failure.
std::string completedMetainfo(cx_torrent* tor, const std::vector<uint8_t>& infoBytes) {
    cx_benc meta;
    if (tor->info.torrent == nullptr || cx_bencLoadFile(&meta, CX_FMT_BENC, tor->info.torrent) != 0)
        return {};
    std::string bytes;
    if (cx_bencIsDict(&meta)) {
        cx_bencDictRemove(&meta, "info");
        // The info-hash covers the exact bytes received, so they are written as they are; a
        // dictionary parsed and encoded again could differ and no longer match.
        cx_bencDictAddInt(&meta, "info", 0);  // written as infoBytes
        bytes = cx_torrentMetainfoBytes(&meta, infoBytes.data(), infoBytes.size());
    }
    cx_bencFree(&meta);
    return bytes;
}

// Parses complete metainfo bytes; the info-hash must stay the torrent's.
bool parseMetainfo(cx_torrent* tor, const std::string& bytes, const std::vector<uint8_t>& infoBytes,
                   cx_info* setme) {
    cx_benc meta;
    if (cx_bencLoad(bytes.data(), bytes.size(), &meta, nullptr) != 0)
        return false;
    // On success the caller owns what setme holds. On failure it is freed here, so the caller must
    // not free it again.
    const bool ok = cx_metainfoParseRaw(tor->session, &meta, infoBytes.data(), infoBytes.size(),
                                        setme, nullptr, nullptr) &&
                    memcmp(setme->hash, tor->info.hash, 20) == 0;
    cx_bencFree(&meta);
    if (!ok)
        cx_metainfoFree(setme);
    return ok;
}

// Takes the new metadata in. The new resume file and the new .torrent are written before the
// magnet's own files go, so a crash at any step leaves files that load as this torrent (a
// magnet stand-in left beside full metadata is cleared at the next load).
bool installMetadata(cx_torrent* tor, const std::vector<uint8_t>& infoBytes) {
    const std::string bytes = completedMetainfo(tor, infoBytes);
    cx_info info{};
    if (bytes.empty() || !parseMetainfo(tor, bytes, infoBytes, &info))
        return false;
    // Tested while info is still separate from the torrent: a piece size that gives no block size
    // leaves the torrent as it was, apart from the error set on it.
    if (cx_getBlockSize(info.pieceSize) == 0) {
        cx_metainfoFree(&info);
        cx_torrentSetLocalError(tor, "%s", "Magnet torrent's metadata is not usable");
        return false;
    }
    cx_ndbg(torName(tor), "Saving completed metadata to \"%s\"", info.torrent);
    // Copies, because the torrent's info is replaced below while the old path and name are still
    // needed to remove the magnet's files.
    std::string oldTorrent = tor->info.torrent != nullptr ? tor->info.torrent : "";
    std::string oldName = tor->info.name != nullptr ? tor->info.name : "";
    const std::string newTorrent = info.torrent != nullptr ? info.torrent : "";
    cx_torrentGotNewInfoDict(tor, &info);
    // The next request for a piece must search the new .torrent, not use a result from the earlier
    // file.
    tor->infoDictOffsetIsCached = false;
    cx_torrentSetDirty(tor);
    cx_torrentSave(tor);
    const int err = cx_saveFile(newTorrent.c_str(), bytes.data(), bytes.size());
    if (err != 0) {
        // The metadata works in memory; the magnet's files stay, so a restart fetches it again.
        cx_torrentSetLocalError(tor, "Unable to save torrent file: %s", cx_strerror(err));
        return true;
    }
    cx_sessionSetTorrentFile(tor->session, tor->info.hashString, newTorrent.c_str());
    // With equal paths the save above has already replaced the magnet's file, and unlinking it
    // would delete the new metadata.
    if (oldTorrent != newTorrent) {
        unlink(oldTorrent.c_str());
        removeResumeNamed(tor, oldName.data());
    }
    return true;
}

// Runs once the last piece is stored. The buffer is freed at the end, so the caller must not touch
// it afterwards.
void checkAndInstall(cx_torrent* tor) {
    cx_incomplete_metadata* m = tor->incompleteMetadata;
    uint8_t sha[20];
    cx_sha1(sha, m->metadata.data(), m->metadata_size, static_cast<void*>(nullptr));
    const bool checksumPassed = memcmp(sha, tor->info.hash, 20) == 0;
    bool installed = false;
    if (checksumPassed) {
        // A trial parse whose result is dropped; it lets the log tell bytes that do not parse from
        // a later failure in installMetadata.
        cx_benc dict;
        const bool parsed =
            cx_bencLoad(m->metadata.data(), m->metadata.size(), &dict, nullptr) == 0;
        if (parsed) {
            cx_bencFree(&dict);
            // Passes the buffer by reference, so it has to live until the install returns.
            installed = installMetadata(tor, m->metadata);
        }
        if (!installed)
            cx_nerr(torName(tor), "magnet status: checksum passed %d, metainfo parsed %d", 1,
                    parsed ? 1 : 0);
    } else {
        cx_nerr(torName(tor), "magnet status: checksum passed %d, metainfo parsed %d", 0, 0);
    }
    // Installed or not, the buffer goes: a failed whole starts afresh at the next size hint (a
    // peer that lied about the size cannot pin it).
    cx_torrentFreeIncompleteMetadata(tor);
}

// A magnet's saved file has no info dictionary, so parsing it yields no files.
bool isStandIn(const cx_info* info) {
    return info->fileCount == 0;
}

}  // namespace

// The first accepted size holds until the buffer is freed; later hints change nothing.
void cx_torrentSetMetadataSizeHint(cx_torrent* tor, int64_t size) {
    CX_ASSERT(cx_sessionIsLocked(tor->session));
    if (cx_torrentHasMetadata(tor) || tor->incompleteMetadata != nullptr)
        return;
    // Checked before the cast to int and before the allocation, so a peer's number cannot make the
    // buffer larger than METADATA_MAX_SIZE.
    if (size <= 0 || size > METADATA_MAX_SIZE) {
        cx_deep(torName(tor), "ignoring a metadata size of %lld", static_cast<long long>(size));
        return;
    }
    auto* m = new cx_incomplete_metadata;
    m->metadata_size = static_cast<int>(size);
    // Rounds up: 40000 bytes give (40000 + 16383) / 16384 = 3 pieces, the last holding 7232 bytes.
    m->pieceCount = static_cast<int>((size + METADATA_PIECE_SIZE - 1) / METADATA_PIECE_SIZE);
    m->metadata.assign(static_cast<size_t>(size), 0);
    // A time of 0 makes each piece due at once.
    for (int i = 0; i < m->pieceCount; ++i)
        m->piecesNeeded.push_back({0, i});
    tor->incompleteMetadata = m;
    cx_ndbg(torName(tor), "metadata is %d bytes in %d pieces", m->metadata_size, m->pieceCount);
}

bool cx_torrentIsFetchingMetadata(const cx_torrent* tor) {
    return tor->incompleteMetadata != nullptr;
}

bool cx_torrentGetNextMetadataRequest(cx_torrent* tor, time_t now, int* setme_piece) {
    cx_incomplete_metadata* m = tor->incompleteMetadata;
    // The front was asked for longest ago, so if it is not due, none is. A piece requested at 100
    // is refused up to 103 and given again at 104.
    if (m == nullptr || m->piecesNeeded.empty() ||
        m->piecesNeeded.front().requestedAt + MIN_REPEAT_INTERVAL_SECS >= now)
        return false;
    metadata_node node = m->piecesNeeded.front();
    m->piecesNeeded.erase(m->piecesNeeded.begin());
    node.requestedAt = now;
    // Moved to the back but still needed: only its arrival removes it, so an unanswered request
    // comes round again.
    m->piecesNeeded.push_back(node);
    cx_deep(torName(tor), "next piece to request: %d", node.piece);
    *setme_piece = node.piece;
    return true;
}

void cx_torrentSetMetadataPiece(cx_torrent* tor, int64_t piece, const void* data, size_t len) {
    CX_ASSERT(cx_sessionIsLocked(tor->session));
    cx_incomplete_metadata* m = tor->incompleteMetadata;
    // The index is checked first, which keeps the product small. With 40000 bytes, piece 2 starts
    // at 32768 and may bring up to 7232 bytes; one more and it is dropped.
    if (m == nullptr || piece < 0 || piece >= m->pieceCount || len > METADATA_PIECE_SIZE ||
        static_cast<uint64_t>(piece) * METADATA_PIECE_SIZE + len >
            static_cast<uint64_t>(m->metadata_size))
        return;
    auto it = std::find_if(m->piecesNeeded.begin(), m->piecesNeeded.end(),
                           [piece](const metadata_node& n) { return n.piece == piece; });
    // Already received: the first copy stays and a duplicate is ignored.
    if (it == m->piecesNeeded.end())
        return;
    memcpy(m->metadata.data() + piece * METADATA_PIECE_SIZE, data, len);
    m->piecesNeeded.erase(it);
    cx_deep(torName(tor), "saving metainfo piece %d... %d remain", static_cast<int>(piece),
            static_cast<int>(m->piecesNeeded.size()));
    if (m->piecesNeeded.empty())
        checkAndInstall(tor);
}

// The first call after an install or tracker change loads the .torrent from disk; later ones use
// the remembered length.
size_t cx_torrentGetInfoDictLength(cx_torrent* tor) {
    if (!cx_torrentHasMetadata(tor) || !locateInfoDict(tor))
        return 0;
    return static_cast<size_t>(tor->infoDictLength);
}

void* cx_torrentGetMetadataPiece(cx_torrent* tor, int64_t piece, size_t* len) {
    if (!cx_torrentHasMetadata(tor) || piece < 0 || !locateInfoDict(tor))
        return nullptr;
    const int64_t start = piece * METADATA_PIECE_SIZE;
    if (piece > INT32_MAX / METADATA_PIECE_SIZE || start >= tor->infoDictLength)
        return nullptr;
    // The last piece is shorter: with a length of 40000, piece 2 gets 40000 - 32768 = 7232 bytes.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(METADATA_PIECE_SIZE, tor->infoDictLength - start));
    const int fd = open(tor->info.torrent, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* buf = static_cast<uint8_t*>(cx_malloc(want));
    size_t got = 0;
    // pread may return fewer bytes than asked or be interrupted, so it is repeated. End of file or
    // an error stops the loop, and an incomplete piece is freed, not handed out.
    while (got < want) {
        const ssize_t n =
            pread(fd, buf + got, want - got, static_cast<off_t>(tor->infoDictOffset + start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != want) {
        cx_free(buf);
        return nullptr;
    }
    *len = want;
    return buf;
}

// Counts pieces, not bytes: with 1 of 3 still needed it gives 2/3. If the check fails, the buffer
// goes and the value falls back to 0.
double cx_torrentGetMetadataPercent(const cx_torrent* tor) {
    if (cx_torrentHasMetadata(tor))
        return 1.0;
    const cx_incomplete_metadata* m = tor->incompleteMetadata;
    if (m == nullptr || m->pieceCount == 0)
        return 0.0;
    return static_cast<double>(m->pieceCount - static_cast<int>(m->piecesNeeded.size())) /
           m->pieceCount;
}

// Harmless without a buffer. The pointer must become null, as that is what lets a new size hint
// in.
void cx_torrentFreeIncompleteMetadata(cx_torrent* tor) {
    delete tor->incompleteMetadata;
    tor->incompleteMetadata = nullptr;
}

char* cx_torrentInfoGetMagnetLink(const cx_info* inf) {
    evbuffer* buf = evbuffer_new();
    evbuffer_add_printf(buf, "magnet:?xt=urn:btih:%s", inf->hashString);
    // An empty name is left out, while each tracker adds a "tr" parameter of its own.
    if (inf->name != nullptr && *inf->name != '\0') {
        evbuffer_add_printf(buf, "%s", "&dn=");
        cx_http_escape(buf, inf->name, -1, true);
    }
    for (int i = 0; i < inf->trackerCount; ++i) {
        evbuffer_add_printf(buf, "%s", "&tr=");
        cx_http_escape(buf, inf->trackers[i].announce, -1, true);
    }
    const size_t len = evbuffer_get_length(buf);
    // evbuffer_pullup makes the data contiguous but does not end it with a NUL, hence the explicit
    // length.
    char* link = cx_strndup(reinterpret_cast<const char*>(evbuffer_pullup(buf, -1)), len);
    evbuffer_free(buf);
    return link;
}

bool cx_torrentMagnetTakeLeftover(const cx_ctor* ctor) {
    cx_session* session = cx_ctorGetSession(ctor);
    const char* source = cx_ctorGetSourceFile(ctor);
    if (session == nullptr || source == nullptr || cx_ctorGetSave(ctor))
        return false;
    cx_info info{};
    cx_torrentParse(const_cast<cx_ctor*>(ctor), &info);
    bool taken = false;
    // info starts zeroed, so an empty hashString means the parse found no hash to look up.
    cx_torrent* tor =
        info.hashString[0] != '\0' ? cx_torrentFindFromHash(session, info.hash) : nullptr;
    // Acts only when one side has metadata and the other lacks it. If both have it or both lack
    // it, nothing is touched and the result is false.
    if (tor != nullptr && isStandIn(&info) && cx_torrentHasMetadata(tor)) {
        cx_ninf(torName(tor), "Removing \"%s\", left from fetching its metadata", source);
        unlink(source);
        removeResumeNamed(tor, info.name);
        taken = true;
    } else if (tor != nullptr && !isStandIn(&info) && !cx_torrentHasMetadata(tor)) {
        const uint8_t* bytes = nullptr;
        size_t len = 0;
        if (cx_ctorGetInfoBytes(ctor, &bytes, &len)) {
            cx_ninf(torName(tor), "Taking the metadata in \"%s\"", source);
            const std::vector<uint8_t> infoBytes(bytes, bytes + len);
            // Pieces fetched so far are dropped first, so a late one from a peer cannot complete
            // the buffer and install a second time.
            cx_torrentFreeIncompleteMetadata(tor);
            taken = installMetadata(tor, infoBytes);
        }
    }
    cx_metainfoFree(&info);
    return taken;
}
