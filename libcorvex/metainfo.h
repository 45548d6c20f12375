#pragma once
// Torrent metadata: the metainfo dictionary of a .torrent file (or of a magnet link) parsed
// into cx_info with every consistency check, and the names of the .torrent copies a session
// keeps in its torrents directory. The task library reads cx_info and cx_file field by field,
// so their layouts are part of the variant interface.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libcorvex/bencode.h"

struct cx_session;
struct cx_ctor;

extern "C" {

typedef uint32_t cx_file_index_t;
typedef uint32_t cx_piece_index_t;

typedef struct cx_file {
    uint64_t length;
    char* name;  // below the download directory, beginning with the torrent's name
    int8_t priority;
    int8_t dnd;    // do not download
    int8_t usept;  // lives in the piece-temp folder
    cx_piece_index_t firstPiece;
    cx_piece_index_t lastPiece;
    uint64_t offset;  // position in the torrent's byte stream
} cx_file;

typedef struct cx_piece {
    time_t timeChecked;
    uint8_t hash[20];
    int8_t priority;
    int8_t dnd;
} cx_piece;

typedef struct cx_tracker_info {
    int tier;
    char* announce;
    char* scrape;  // NULL when the tracker has none
    uint32_t id;   // index in the tracker list
} cx_tracker_info;

typedef struct cx_info {
    uint64_t totalSize;
    char* name;
    char* torrent;  // the session's saved copy; NULL without a session
    char** webseeds;
    char* comment;  // never NULL after a successful parse
    char* creator;  // never NULL after a successful parse
    cx_file* files;
    cx_piece* pieces;
    cx_tracker_info* trackers;
    time_t dateCreated;
    int trackerCount;
    int webseedCount;
    cx_file_index_t fileCount;
    uint32_t pieceSize;
    cx_piece_index_t pieceCount;
    uint8_t hash[20];
    char hashString[41];
    bool isPrivate;
    bool isMultifile;
} cx_info;

typedef enum { CX_PARSE_OK = 0, CX_PARSE_ERR = 1, CX_PARSE_DUPLICATE = 2 } cx_parse_result;

}  // extern "C"

// What the task library reads field by field must not move.
static_assert(sizeof(cx_file) == 40);
static_assert(offsetof(cx_file, length) == 0);
static_assert(offsetof(cx_file, name) == 8);
static_assert(offsetof(cx_info, totalSize) == 0);
static_assert(offsetof(cx_info, name) == 8);
static_assert(offsetof(cx_info, files) == 48);
static_assert(offsetof(cx_info, fileCount) == 88);
static_assert(sizeof(cx_info) == 168);

extern "C" {

// Fills inf (which must be zeroed) from the dictionary meta_in; session may be NULL.
// *hasInfoDict (when non-NULL) tells whether an "info" dictionary was present and
// *infoDictLength (when non-NULL) receives the length of its bencoding. The info-hash is the
// SHA-1 of the info dictionary written out as bencode: right for metainfo built in memory.
// On failure logs the offending key, frees and zeroes inf, and returns false.
bool cx_metainfoParse(cx_session* session, cx_benc* meta_in, cx_info* inf, bool* hasInfoDict,
                      size_t* infoDictLength);

// cx_metainfoParse for metainfo read from bytes: infoBytes are the exact bytes of its "info"
// value as they came (cx_metainfoFindInfo), and the info-hash is their SHA-1, as every peer
// and tracker computes it, even when the dictionary was not written in canonical form.
// infoBytes NULL means the written-out form.
bool cx_metainfoParseRaw(cx_session* session, cx_benc* meta_in, const uint8_t* infoBytes,
                         size_t infoBytesLength, cx_info* inf, bool* hasInfoDict,
                         size_t* infoDictLength);

// Where the first "info" value of the top-level dictionary lies in buf, which must hold
// metainfo that the bencode parser accepts. False when there is none.
bool cx_metainfoFindInfo(const void* buf, size_t len, size_t* setme_offset, size_t* setme_len);

// Frees everything inf owns and zeroes it; safe on a zeroed record.
void cx_metainfoFree(cx_info* inf);

// Parses the constructor's metainfo into setmeInfo (a scratch record when NULL). The caller
// frees setmeInfo with cx_metainfoFree whatever the result.
cx_parse_result cx_torrentParse(cx_ctor* ctor, cx_info* setmeInfo);

// New string "name.0123456789abcdef": the name with every "/" made "_", and the first 16
// hexadecimal digits of the hash.
char* cx_metainfoGetBasename(const cx_info* inf);

// Moves an old-style saved .torrent copy to the current name.
void cx_metainfoMigrate(cx_session* session, cx_info* inf);

// Deletes the saved copy under the current name and under the old name.
void cx_metainfoRemoveSaved(cx_session* session, const cx_info* inf);

// The scrape URL of an announce URL (new string), or NULL when it has none.
char* cx_convertAnnounceToScrape(const char* announce);

}  // extern "C"
