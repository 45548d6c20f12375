// Metainfo parsing is the first thing that meets a .torrent file from outside, so every count,
// length and path is checked before it is trusted, and a rejection keeps nothing.
#include "libcorvex/metainfo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "libcorvex/block-size.h"
#include "libcorvex/crypto.h"
#include "libcorvex/log.h"
#include "libcorvex/session-hooks.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/utils.h"

namespace {

// The key that made a parse fail; NULL while none did.
using BadTag = const char*;

// The view need not end in a NUL, so its length is passed along; it must fit an int. The copy
// belongs to the caller.
char* copyText(std::string_view s) {
    return cx_strndup(s.data(), static_cast<int>(s.size()));
}

// A string value of the first of two keys that has one.
bool findStr2(cx_benc* dict, const char* key1, const char* key2, const char** setme) {
    return cx_bencDictFindStr(dict, key1, setme) || cx_bencDictFindStr(dict, key2, setme);
}

char* cleanText(const char* text) {
    return cx_utf8clean(text != nullptr ? text : "", -1);
}

// A file name leads below the download directory only when none of its components is empty,
// "." or ".."; a check for "../" alone would let ".." and a leading "/" through.
bool isSafeRelativePath(std::string_view path) {
    if (path.find("../") != std::string_view::npos)
        return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        // Without a further slash, slash - start is still a huge number and substr stops at the
        // end of the text, which yields the last component.
        const std::string_view part = path.substr(start, slash - start);
        // "a/b" passes. "/a" has an empty first part, "a//b" an empty middle one and "a/" an empty
        // last one, so all three are refused.
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// Because stat follows symbolic links, a link to a regular file counts as one.
bool isRegularFile(const char* path) {
    struct stat sb;
    return path != nullptr && stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

// Fills both forms of the hash, binary and hexadecimal, so that they always agree.
void setHash(cx_info* inf, const uint8_t* bytes, size_t len) {
    cx_sha1(inf->hash, bytes, static_cast<int>(len), nullptr);
    cx_sha1_to_hex(inf->hashString, inf->hash);
}

// The info-hash: over the bytes as they came when known, else over the written-out form.
bool parseInfoHash(cx_benc* infoDict, const uint8_t* infoBytes, size_t infoBytesLength,
                   cx_info* inf, size_t* infoDictLength) {
    // The original bytes come first because writing the parsed tree out again may not reproduce
    // them exactly, and any difference would give another hash and so another torrent.
    if (infoBytes != nullptr) {
        // The hash function takes its length as an int, so a longer range could not be passed on
        // correctly.
        if (infoBytesLength > static_cast<size_t>(std::numeric_limits<int>::max()))
            return false;
        setHash(inf, infoBytes, infoBytesLength);
        if (infoDictLength != nullptr)
            *infoDictLength = infoBytesLength;
        return true;
    }
    int len = 0;
    char* bencoded = cx_bencToStr(infoDict, CX_FMT_BENC, &len);
    if (bencoded == nullptr)
        return false;
    setHash(inf, reinterpret_cast<const uint8_t*>(bencoded), static_cast<size_t>(len));
    cx_free(bencoded);
    if (infoDictLength != nullptr)
        *infoDictLength = static_cast<size_t>(len);
    return true;
}

// Metainfo from a magnet link: the hash and a name only.
BadTag parseMagnetInfo(cx_benc* meta, cx_info* inf) {
    cx_benc* magnet = nullptr;
    // Reached only when the metainfo has no "info" dictionary; with "magnet-info" absent as well,
    // "info" is the key reported.
    if (!cx_bencDictFindDict(meta, "magnet-info", &magnet))
        return "info";
    const uint8_t* raw = nullptr;
    size_t len = 0;
    // The length must match exactly, because the copy below always reads a full hash.
    if (!cx_bencDictFindRaw(magnet, "info_hash", &raw, &len) || len != sizeof(inf->hash))
        return "info_hash";
    memcpy(inf->hash, raw, sizeof(inf->hash));
    cx_sha1_to_hex(inf->hashString, inf->hash);
    const char* displayName = nullptr;
    // The hexadecimal hash serves as the name when the link has none, so hashString has to be
    // filled before this.
    inf->name = cx_strdup(
        cx_bencDictFindStr(magnet, "display-name", &displayName) ? displayName : inf->hashString);
    return nullptr;
}

// An empty "name.utf-8" does not hide a "name": the constructor names a nameless torrent by
// adding "name", which must then be found.
BadTag parseName(cx_benc* info, cx_info* inf) {
    const char* name = nullptr;
    if ((!cx_bencDictFindStr(info, "name.utf-8", &name) || *name == '\0') &&
        (!cx_bencDictFindStr(info, "name", &name) || *name == '\0'))
        return "name";
    inf->name = cleanText(name);
    return nullptr;
}

// A zeroed piece table, freed with cx_free. A million pieces take 32 MB: backed by huge
// pages where the system offers them, it is filled with a few hundred times fewer page
// faults.
cx_piece* newPieceTable(size_t count) {
    const size_t bytes = count * sizeof(cx_piece);
    const size_t hugePage = size_t{2} << 20;
    // Tables below 4 MiB come from the ordinary allocator. At 32 bytes a piece the change comes at
    // 131072 pieces.
    if (bytes < 2 * hugePage)
        return cx_new0(cx_piece, count);
    void* table = nullptr;
    // Alignment to 2 MiB lets a huge page back the table from its very first byte.
    if (posix_memalign(&table, hugePage, bytes) != 0)
        return nullptr;
    // Must precede the memset: writing to the memory is what makes the system assign pages, and
    // advice given afterwards would come too late to save those faults.
    madvise(table, bytes, MADV_HUGEPAGE);  // only a hint: without it the table still works
    // Memory from posix_memalign has undefined content, unlike that from cx_new0.
    memset(table, 0, bytes);
    return static_cast<cx_piece*>(table);
}

BadTag parsePieces(cx_benc* info, cx_info* inf) {
    int64_t pieceLength = 0;
    // The upper bound makes the cast below lossless, and refusing zero protects the division by
    // pieceSize in parseFiles.
    if (!cx_bencDictFindInt(info, "piece length", &pieceLength) || pieceLength <= 0 ||
        pieceLength > std::numeric_limits<uint32_t>::max())
        return "piece length";
    inf->pieceSize = static_cast<uint32_t>(pieceLength);

    const uint8_t* raw = nullptr;
    size_t len = 0;
    // Each piece has a 20-byte SHA-1: 60 bytes mean three pieces, 50 bytes are refused. An empty
    // string passes here with a count of zero, but parseFiles then refuses it, since any content
    // needs at least one piece.
    if (!cx_bencDictFindRaw(info, "pieces", &raw, &len) || len % 20 != 0 ||
        len / 20 > std::numeric_limits<cx_piece_index_t>::max())
        return "pieces";
    inf->pieceCount = static_cast<cx_piece_index_t>(len / 20);
    if (inf->pieceCount > 0) {
        inf->pieces = newPieceTable(inf->pieceCount);
        if (inf->pieces == nullptr)
            return "pieces";
        for (cx_piece_index_t i = 0; i < inf->pieceCount; ++i)
            memcpy(inf->pieces[i].hash, raw + static_cast<size_t>(i) * 20, 20);
    }
    return nullptr;
}

// A file length, added to the total; negative lengths and a total beyond 64 bits are refused.
BadTag addFileLength(cx_benc* dict, cx_info* inf, cx_file* file) {
    int64_t length = 0;
    // Comparing with the space left avoids a sum that could wrap. With a total of 2^64 - 10 there
    // is room for 9 more bytes, so a length of 20 is refused.
    if (!cx_bencDictFindInt(dict, "length", &length) || length < 0 ||
        static_cast<uint64_t>(length) > std::numeric_limits<uint64_t>::max() - inf->totalSize)
        return "length";
    file->length = static_cast<uint64_t>(length);
    inf->totalSize += file->length;
    return nullptr;
}

BadTag parseSingleFile(cx_benc* info, cx_info* inf) {
    inf->isMultifile = false;
    inf->files = cx_new0(cx_file, 1);
    if (inf->files == nullptr)
        return "files";
    // Set only once the table exists, because cx_metainfoFree uses the count to walk it.
    inf->fileCount = 1;
    // A single-file torrent keeps its "length" directly in the info dictionary.
    if (BadTag bad = addFileLength(info, inf, &inf->files[0]))
        return bad;
    // Here the torrent's name is itself the file's path, so it must pass the same test as the
    // paths of a multi-file torrent.
    if (!isSafeRelativePath(inf->name))
        return "path";
    inf->files[0].name = cx_strdup(inf->name);
    return nullptr;
}

// The torrent's name, then each string element of the path list.
BadTag buildFilePath(cx_benc* path, const char* torrentName, std::string& out) {
    // The caller reuses one string for all files; assign discards the previous path.
    out.assign(torrentName);
    const size_t n = cx_bencListSize(path);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        const char* element = nullptr;
        // Elements that are not strings are skipped, not refused: name "T" with the path "a", 7,
        // "b" gives "T/a/b".
        if (!cx_bencGetStr(cx_bencListChild(path, i), &element))
            continue;
        out += '/';
        out += element;
        any = true;
    }
    // A file without a path of its own would be the torrent's folder itself.
    return any ? nullptr : "path";
}

BadTag parseMultiFile(cx_benc* files, cx_info* inf) {
    inf->isMultifile = true;
    const size_t count = cx_bencListSize(files);
    // Checked before the cast to the index type, which could otherwise cut the count short.
    if (count > std::numeric_limits<cx_file_index_t>::max())
        return "files";
    if (count > 0) {
        inf->files = cx_new0(cx_file, count);
        if (inf->files == nullptr)
            return "files";
    }
    // The count covers the whole table before any entry is filled. The table starts zeroed, so
    // after a refusal midway the entries not reached hold NULL names and not stray pointers.
    inf->fileCount = static_cast<cx_file_index_t>(count);
    std::string name;
    for (size_t i = 0; i < count; ++i) {
        cx_benc* entry = cx_bencListChild(files, i);
        if (!cx_bencIsDict(entry))
            return "files";
        cx_benc* path = nullptr;
        // "path" is consulted only when "path.utf-8" is not a list; the two are never combined.
        if (!cx_bencDictFindList(entry, "path.utf-8", &path) &&
            !cx_bencDictFindList(entry, "path", &path))
            return "path";
        if (BadTag bad = buildFilePath(path, inf->name, name))
            return bad;
        cx_file* file = &inf->files[i];
        file->name = cx_utf8clean(name.c_str(), static_cast<int>(name.size()));
        // The test runs on the cleaned text, the form that is stored, because cleaning may have
        // changed the raw path.
        if (file->name == nullptr || !isSafeRelativePath(file->name))
            return "path";
        if (BadTag bad = addFileLength(entry, inf, file))
            return bad;
    }
    return nullptr;
}

BadTag parseFiles(cx_benc* info, cx_info* inf) {
    cx_benc* files = nullptr;
    // The presence of a "files" list alone decides the kind of torrent; its "length" is read only
    // without one.
    BadTag bad = cx_bencDictFindList(info, "files", &files) ? parseMultiFile(files, inf)
                                                            : parseSingleFile(info, inf);
    if (bad != nullptr)
        return bad;
    // Single empty files are allowed, but a torrent must hold at least one byte in total.
    if (inf->fileCount == 0 || inf->totalSize == 0)
        return "files";
    // Rounds up to whole pieces: 100000 bytes in pieces of 32768 are 3 full pieces and a
    // remainder, so 4. Adding pieceSize - 1 before dividing could overflow for a total near 2^64.
    const uint64_t needed =
        inf->totalSize / inf->pieceSize + (inf->totalSize % inf->pieceSize != 0 ? 1 : 0);
    if (needed != inf->pieceCount)
        return "files";
    return nullptr;
}

// The table must already have room entries. The id is the entry's index, so ids run from 0 without
// gaps.
bool appendTracker(cx_info* inf, size_t room, const char* url, int tier) {
    if (static_cast<size_t>(inf->trackerCount) >= room)
        return false;
    cx_tracker_info* t = &inf->trackers[inf->trackerCount];
    t->tier = tier;
    t->announce = cx_strdup(url);
    t->scrape = cx_convertAnnounceToScrape(url);
    t->id = static_cast<uint32_t>(inf->trackerCount);
    ++inf->trackerCount;
    return true;
}

// A stripped copy of a tracker URL when it is a valid one, else NULL.
char* validTracker(const cx_benc* value) {
    const char* text = nullptr;
    if (!cx_bencGetStr(value, &text))
        return nullptr;
    // White space is stripped before the test, so a URL with blanks around it is judged by what is
    // left.
    char* url = cx_strstrip(cx_strdup(text));
    if (url != nullptr && !cx_urlIsValidTracker(url)) {
        cx_free(url);
        return nullptr;
    }
    return url;
}

void parseAnnounceList(cx_benc* tiers, cx_info* inf) {
    size_t room = 0;
    const size_t tierCount = cx_bencListSize(tiers);
    // Counts every element, valid or not, so the table is large enough whatever the validity test
    // drops later.
    for (size_t i = 0; i < tierCount; ++i)
        room += cx_bencListSize(cx_bencListChild(tiers, i));
    if (room == 0 || room > static_cast<size_t>(std::numeric_limits<int>::max()))
        return;
    inf->trackers = cx_new0(cx_tracker_info, room);
    if (inf->trackers == nullptr)
        return;
    int tier = 0;
    for (size_t i = 0; i < tierCount; ++i) {
        cx_benc* urls = cx_bencListChild(tiers, i);
        const size_t n = cx_bencListSize(urls);
        bool kept = false;
        for (size_t j = 0; j < n; ++j) {
            char* url = validTracker(cx_bencListChild(urls, j));
            // appendTracker stands left of the "or" on purpose: with kept first, the second and
            // later URLs of a tier would never be added.
            if (url != nullptr)
                kept = appendTracker(inf, room, url, tier) || kept;
            cx_free(url);
        }
        // Tiers that kept no URL use up no number: with one invalid URL in the first tier, A and B
        // in the second and C in the third, A and B get tier 0 and C tier 1.
        if (kept)
            ++tier;
    }
}

void parseTrackers(cx_benc* meta, cx_info* inf) {
    cx_benc* tiers = nullptr;
    if (cx_bencDictFindList(meta, "announce-list", &tiers))
        parseAnnounceList(tiers, inf);
    // "announce" is only a fallback for when the list yielded no usable tracker.
    if (inf->trackerCount > 0)
        return;
    char* url = validTracker(cx_bencDictFind(meta, "announce"));
    if (url == nullptr)
        return;
    // A table may be left from an announce-list whose URLs were all refused. It has at least one
    // entry and none in use, so it serves here, and a room of 1 holds for either table.
    if (inf->trackers == nullptr)
        inf->trackers = cx_new0(cx_tracker_info, 1);
    if (inf->trackers != nullptr)
        appendTracker(inf, 1, url, 0);
    cx_free(url);
}

void addWebseed(cx_info* inf, const cx_benc* value) {
    const char* url = nullptr;
    if (!cx_bencGetStr(value, &url) || !cx_urlIsValid(url, -1))
        return;
    const size_t len = strlen(url);
    // With several files the URL names a folder to which file paths are added, so a missing final
    // slash is supplied. This needs fileCount, so the files must be parsed before the web seeds.
    if (inf->fileCount > 1 && url[len - 1] != '/')
        inf->webseeds[inf->webseedCount] = cx_strdup_printf("%s/", url);
    else
        inf->webseeds[inf->webseedCount] = cx_strdup(url);
    // Moves on only for accepted URLs, so the used entries stay together at the front of the
    // table.
    ++inf->webseedCount;
}

void parseWebseeds(cx_benc* meta, cx_info* inf) {
    cx_benc* urls = cx_bencDictFind(meta, "url-list");
    const bool isList = cx_bencIsList(urls);
    // "url-list" may be a list or one plain string, which is treated as a list of one; any other
    // type counts as none.
    const size_t n = isList ? cx_bencListSize(urls) : cx_bencIsString(urls) ? 1 : 0;
    if (n == 0 || n > static_cast<size_t>(std::numeric_limits<int>::max()))
        return;
    inf->webseeds = cx_new0(char*, n);
    if (inf->webseeds == nullptr)
        return;
    for (size_t i = 0; i < n; ++i)
        addWebseed(inf, isList ? cx_bencListChild(urls, i) : urls);
}

void parseOptional(cx_benc* meta, cx_benc* info, cx_info* inf) {
    const char* text = nullptr;
    inf->comment = cleanText(findStr2(meta, "comment.utf-8", "comment", &text) ? text : "");
    text = nullptr;
    inf->creator = cleanText(findStr2(meta, "created by.utf-8", "created by", &text) ? text : "");
    int64_t date = 0;
    inf->dateCreated = cx_bencDictFindInt(meta, "creation date", &date) ? date : 0;
    int64_t priv = 0;
    // A value in the info dictionary wins, even when it is 0; the outer dictionary is asked only
    // when the inner one has no such integer.
    if (!cx_bencDictFindInt(info, "private", &priv))
        cx_bencDictFindInt(meta, "private", &priv);
    inf->isPrivate = priv != 0;
}

// Builds "directory/basename" plus the suffix, or an empty string when the session has no torrent
// directory. The name and hashString must be set already, as the base name is made from them.
std::string torrentsDirPath(cx_session* session, const cx_info* inf, const char* suffix) {
    const char* dir = cx_sessionHooks()->torrentDir(session);
    if (dir == nullptr)
        return {};
    char* base = cx_metainfoGetBasename(inf);
    std::string path = std::string(dir) + "/" + base + suffix;
    cx_free(base);
    return path;
}

// Fills inf in an order the steps depend on: hash and name first, then pieces before files,
// because parseFiles checks the total against pieceSize and pieceCount, and files before web
// seeds. A refusal leaves inf partly filled, and the caller must free it.
BadTag parseAll(cx_session* session, cx_benc* meta, const uint8_t* infoBytes,
                size_t infoBytesLength, cx_info* inf, bool* hasInfoDict, size_t* infoDictLength) {
    cx_benc* info = nullptr;
    const bool haveInfo = cx_bencDictFindDict(meta, "info", &info);
    // Reported before any check can fail, so the caller learns which kind of metainfo it had even
    // after a refusal.
    if (hasInfoDict != nullptr)
        *hasInfoDict = haveInfo;
    if (haveInfo) {
        if (!parseInfoHash(info, infoBytes, infoBytesLength, inf, infoDictLength))
            return "info";
        if (BadTag bad = parseName(info, inf))
            return bad;
    } else if (BadTag bad = parseMagnetInfo(meta, inf)) {
        return bad;
    }
    parseOptional(meta, info, inf);
    if (haveInfo) {
        if (BadTag bad = parsePieces(info, inf))
            return bad;
        if (BadTag bad = parseFiles(info, inf))
            return bad;
    }
    parseTrackers(meta, inf);
    parseWebseeds(meta, inf);
    if (session != nullptr) {
        const std::string path = torrentsDirPath(session, inf, ".torrent");
        if (!path.empty())
            inf->torrent = copyText(path);
    }
    return nullptr;
}

// ---- saved copies ------------------------------------------------------------------------------

std::string oldTorrentFilename(const char* dir, const cx_info* inf) {
    // Tries the hash with each of these endings, then the bare hash. The last resort, "-gtk", is
    // returned without a test, so the file it names may not exist.
    static const char* const kinds[] = {"beos", "cli", "daemon", "macosx", "wx"};
    for (const char* kind : kinds) {
        std::string path = std::string(dir) + "/" + inf->hashString + "-" + kind;
        if (isRegularFile(path.c_str()))
            return path;
    }
    std::string bare = std::string(dir) + "/" + inf->hashString;
    if (isRegularFile(bare.c_str()))
        return bare;
    return std::string(dir) + "/" + inf->hashString + "-gtk";
}

// Saves the bytes atomically (a crash leaves either no copy or a whole one). 0, or the errno of
// the failure (logged).
int saveBytesAtomically(const std::string& target, const uint8_t* data, size_t len,
                        const char* logName) {
    const int err = cx_saveFile(target.c_str(), data, len);
    if (err != 0)
        cx_nerr(logName, "Couldn't create \"%1$s\": %2$s", target.c_str(), cx_strerror(err));
    return err;
}

}  // namespace

extern "C" {

// Finds the byte range of the top-level "info" dictionary, both its delimiters included. In
// "d4:infod1:ai1eee" the inner dictionary starts at offset 7 and is 8 bytes long. The two results
// are written only when true is returned.
bool cx_metainfoFindInfo(const void* vbuf, size_t len, size_t* setme_offset, size_t* setme_len) {
    const uint8_t* const begin = static_cast<const uint8_t*>(vbuf);
    const uint8_t* const end = begin + len;
    const uint8_t* p = begin;
    size_t depth = 0;
    bool topIsDict = false;
    size_t topSlots = 0;    // keys and values met so far in the top-level dictionary
    bool infoNext = false;  // the next top-level value belongs to the first "info" key
    bool infoSeen = false;
    const uint8_t* infoStart = nullptr;
    // The same walk as the parser (bytes it skips are skipped here too), without building.
    while (p < end) {
        const uint8_t c = *p;
        if (c == 'i' || (c >= '0' && c <= '9')) {
            const uint8_t* next = nullptr;
            const uint8_t* str = nullptr;
            size_t strLen = 0;
            int64_t ignored = 0;
            const int err = c == 'i' ? cx_bencParseInt(p, end, &next, &ignored)
                                     : cx_bencParseStr(p, end, &next, &str, &strLen);
            // A number or string outside any container means that the top-level value is no
            // dictionary, so there is nothing to find.
            if (err != 0 || depth == 0)
                return false;
            p = next;
            if (depth == 1 && topIsDict) {
                // Keys and values alternate, so even slots are keys. In "d1:ai1e4:info..." the
                // slots are "a" 0, the number 1 and "info" 2. The same word in an odd slot is a
                // value and is not matched.
                const bool isKey = topSlots++ % 2 == 0;
                if (isKey && !infoSeen && str != nullptr && strLen == 4 &&
                    memcmp(str, "info", 4) == 0)
                    infoSeen = infoNext = true;
                else if (!isKey && infoNext)
                    return false;  // the first "info" holds no dictionary
            }
        } else if (c == 'l' || c == 'd') {
            if (depth == 0) {
                topIsDict = c == 'd';
            } else if (depth == 1 && topIsDict) {
                // A container takes one slot however much it holds, since its contents lie deeper
                // and are not counted.
                const bool isKey = topSlots++ % 2 == 0;
                if (!isKey && infoNext) {
                    if (c != 'd')
                        return false;
                    // p has not moved yet, so the range begins with the "d" itself.
                    infoStart = p;
                }
            }
            ++depth;
            ++p;
        } else if (c == 'e') {
            // Stepping over the "e" first puts the closing byte inside the length computed below.
            ++p;
            if (depth == 0)
                return false;
            --depth;
            // Containers nested in the info dictionary close at depth 2 or more; only its own end
            // returns to depth 1.
            if (depth == 1 && infoStart != nullptr) {
                *setme_offset = static_cast<size_t>(infoStart - begin);
                *setme_len = static_cast<size_t>(p - infoStart);
                return true;
            }
            // The top-level value has ended without an info dictionary; bytes after it are not
            // searched.
            if (depth == 0)
                return false;
        } else {
            ++p;
        }
    }
    // The input ran out before the dictionary was closed.
    return false;
}

// inf must be zeroed on entry: file lengths and tracker counts are added to what it holds, and a
// failure frees every pointer in it.
bool cx_metainfoParseRaw(cx_session* session, cx_benc* meta_in, const uint8_t* infoBytes,
                         size_t infoBytesLength, cx_info* inf, bool* hasInfoDict,
                         size_t* infoDictLength) {
    BadTag bad =
        parseAll(session, meta_in, infoBytes, infoBytesLength, inf, hasInfoDict, infoDictLength);
    if (bad == nullptr)
        return true;
    // Logged before the record is freed, because the name belongs to it. The name is still NULL
    // when the failure came before it was read.
    cx_nerr(inf->name, "Invalid metadata entry \"%s\"", bad);
    cx_metainfoFree(inf);
    return false;
}

bool cx_metainfoParse(cx_session* session, cx_benc* meta_in, cx_info* inf, bool* hasInfoDict,
                      size_t* infoDictLength) {
    // Without the original bytes the info-hash is computed from the dictionary as written out
    // again.
    return cx_metainfoParseRaw(session, meta_in, nullptr, 0, inf, hasInfoDict, infoDictLength);
}

void cx_metainfoFree(cx_info* inf) {
    if (inf == nullptr)
        return;
    for (int i = 0; i < inf->webseedCount; ++i)
        cx_free(inf->webseeds[i]);
    for (cx_file_index_t i = 0; i < inf->fileCount && inf->files != nullptr; ++i)
        cx_free(inf->files[i].name);
    cx_free(inf->webseeds);
    cx_free(inf->pieces);
    cx_free(inf->files);
    cx_free(inf->comment);
    cx_free(inf->creator);
    cx_free(inf->torrent);
    cx_free(inf->name);
    for (int i = 0; i < inf->trackerCount; ++i) {
        cx_free(inf->trackers[i].announce);
        cx_free(inf->trackers[i].scrape);
    }
    cx_free(inf->trackers);
    // Leaves NULL pointers and zero counts, so the record can be filled again. The structure
    // itself stays the caller's.
    memset(inf, 0, sizeof(*inf));
}

cx_parse_result cx_torrentParse(cx_ctor* ctor, cx_info* setmeInfo) {
    cx_info scratch;
    // With no record given, the parse runs into a local one and only the verdict is kept.
    cx_info* inf = setmeInfo != nullptr ? setmeInfo : &scratch;
    memset(inf, 0, sizeof(*inf));

    cx_benc* meta = nullptr;
    if (cx_ctorGetMetainfo(ctor, &meta) != 0)
        return CX_PARSE_ERR;
    const uint8_t* infoBytes = nullptr;
    size_t infoBytesLength = 0;
    cx_ctorGetInfoBytes(ctor, &infoBytes, &infoBytesLength);
    cx_session* session = cx_ctorGetSession(ctor);
    bool hasInfo = false;
    if (!cx_metainfoParseRaw(session, meta, infoBytes, infoBytesLength, inf, &hasInfo, nullptr))
        return CX_PARSE_ERR;

    cx_parse_result result = CX_PARSE_OK;
    // A magnet link has no piece size yet, so this test applies only when an info dictionary was
    // present.
    if (hasInfo && cx_getBlockSize(inf->pieceSize) == 0)
        result = CX_PARSE_ERR;
    // Comes last and so replaces an earlier result: a torrent the session already has is reported
    // as a duplicate.
    if (session != nullptr && cx_sessionHooks()->torrentExists(session, inf->hash))
        result = CX_PARSE_DUPLICATE;
    // Only the local record is released. The caller's stays filled, also for a duplicate or an
    // unusable piece size, and must be freed by the caller.
    if (inf == &scratch)
        cx_metainfoFree(inf);
    return result;
}

char* cx_metainfoGetBasename(const cx_info* inf) {
    std::string base = inf->name != nullptr ? inf->name : "";
    // The base name with its longest suffix (".torrent") must fit one file name of 255 bytes;
    // a longer torrent name is cut at a character boundary.
    const size_t room = 255 - strlen(".0123456789abcdef.torrent");
    // The suffix takes 25 bytes, which leaves 230 for the name. If a three-byte UTF-8 character
    // occupies bytes 229 to 231, byte 230 is a continuation byte, so the cut moves back to 229 and
    // drops the character whole.
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80)
            --cut;
        base.resize(cut);
    }
    // A slash would turn the single file name into a path: "a/b" becomes "a_b".
    for (char& c : base)
        if (c == '/')
            c = '_';
    base += '.';
    // The first 16 digits of the hash keep torrents of the same name apart.
    base.append(inf->hashString, strnlen(inf->hashString, 16));
    return copyText(base);
}

void cx_metainfoMigrate(cx_session* session, cx_info* inf) {
    const char* dir = cx_sessionHooks()->torrentDir(session);
    if (dir == nullptr)
        return;
    const std::string name = torrentsDirPath(session, inf, ".torrent");
    // A copy under the current name already exists, so an older one is left untouched.
    if (isRegularFile(name.c_str()))
        return;
    const std::string old = oldTorrentFilename(dir, inf);
    cx_mkdirp(dir, 0777);
    size_t len = 0;
    uint8_t* content = cx_loadFile(old.c_str(), &len);
    // Also the normal way out when there is no old copy, since the name tried may be only the
    // untested last resort.
    if (content == nullptr)
        return;
    // The old file is removed only after the new one is written and recorded, so a failed save
    // leaves the old copy in place.
    if (saveBytesAtomically(name, content, len, inf->name) == 0) {
        cx_free(inf->torrent);
        inf->torrent = copyText(name);
        cx_sessionHooks()->setTorrentFile(session, inf->hashString, inf->torrent);
        unlink(old.c_str());
    }
    cx_free(content);
}

void cx_metainfoRemoveSaved(cx_session* session, const cx_info* inf) {
    const char* dir = cx_sessionHooks()->torrentDir(session);
    if (dir == nullptr)
        return;
    // Both names are tried and the results ignored, because either file may be absent.
    unlink(torrentsDirPath(session, inf, ".torrent").c_str());
    unlink(oldTorrentFilename(dir, inf).c_str());
}

// Replaces "announce" at the start of the last path segment and keeps the rest:
// "/announce.php?k=1" becomes "/scrape.php?k=1". A UDP address without that segment is returned
// unchanged, and any other URL gives NULL. The result is a new string for the caller to free.
char* cx_convertAnnounceToScrape(const char* announce) {
    if (announce == nullptr)
        return nullptr;
    const std::string_view url(announce);
    const size_t slash = url.rfind('/');
    if (slash != std::string_view::npos && url.substr(slash + 1).starts_with("announce")) {
        std::string scrape(url.substr(0, slash + 1));
        scrape += "scrape";
        scrape += url.substr(slash + 1 + strlen("announce"));
        return copyText(scrape);
    }
    if (url.starts_with("udp:"))
        return cx_strdup(announce);
    return nullptr;
}

}  // extern "C"
