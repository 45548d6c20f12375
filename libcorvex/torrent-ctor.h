#pragma once
// The torrent constructor: everything needed to create a torrent before it exists. The
// metainfo (from bytes, a file, a magnet link or a session's saved copy), its source file,
// and options that can each be set as a fallback (used when nothing else decides) or forced.
// The task library uses it only to parse a .torrent file; to it the record is opaque.
#include <cstddef>
#include <cstdint>

#include "libcorvex/bencode.h"
#include "libcorvex/metainfo.h"
#include "libcorvex/priority.h"

struct cx_session;
struct cx_torrent;

extern "C" {

typedef enum { CX_FALLBACK = 0, CX_FORCE = 1 } cx_ctorMode;

typedef struct cx_ctor cx_ctor;

// A new constructor; with a session its defaults come from the session. Free with cx_ctorFree.
cx_ctor* cx_ctorNew(cx_session* session);
void cx_ctorFree(cx_ctor* ctor);

// Replaces the metainfo with the bencode of len bytes; returns the parser's result (0, 1 or
// EILSEQ); on failure the constructor holds no metainfo.
int cx_ctorSetMetainfo(cx_ctor* ctor, const uint8_t* metainfo, size_t len);
// Reads the whole file: 0, 1 (unreadable or empty) or the parser's result. A metainfo whose
// info dictionary has no name gets the file's base name.
int cx_ctorSetMetainfoFromFile(cx_ctor* ctor, const char* filename);
// 0 or the parser's result; -1 when the link has no valid hash.
int cx_ctorSetMetainfoFromMagnetLink(cx_ctor* ctor, const char* magnet_link);
// The session's saved .torrent file of a hash string; EINVAL when there is none.
int cx_ctorSetMetainfoFromHash(cx_ctor* ctor, const char* hashString);

// 0 and *setme = the metainfo when there is one, else 1.
int cx_ctorGetMetainfo(cx_ctor* ctor, cx_benc** setme);
// The exact bytes of the metainfo's "info" value as they were read, while they still match
// the metainfo (so the info-hash is theirs); false for metainfo built in memory.
bool cx_ctorGetInfoBytes(const cx_ctor* ctor, const uint8_t** setme, size_t* setme_len);
const char* cx_ctorGetSourceFile(const cx_ctor* ctor);
cx_session* cx_ctorGetSession(const cx_ctor* ctor);

// Getters of values that may be unset return 0 and store the value when it was set, else 1.
void cx_ctorSetDeleteSource(cx_ctor* ctor, bool deleteSource);
int cx_ctorGetDeleteSource(const cx_ctor* ctor, bool* setme);
void cx_ctorSetSave(cx_ctor* ctor, bool saveInOurTorrentsDir);
bool cx_ctorGetSave(const cx_ctor* ctor);
void cx_ctorSetPaused(cx_ctor* ctor, cx_ctorMode mode, bool isPaused);
int cx_ctorGetPaused(const cx_ctor* ctor, cx_ctorMode mode, bool* setme);
void cx_ctorSetPeerLimit(cx_ctor* ctor, cx_ctorMode mode, uint16_t peerLimit);
int cx_ctorGetPeerLimit(const cx_ctor* ctor, cx_ctorMode mode, uint16_t* setme);
// NULL or an empty string leaves the directory unset.
void cx_ctorSetDownloadDir(cx_ctor* ctor, cx_ctorMode mode, const char* directory);
int cx_ctorGetDownloadDir(const cx_ctor* ctor, cx_ctorMode mode, const char** setme);
// NULL clears it.
void cx_ctorSetIncompleteDir(cx_ctor* ctor, const char* directory);
int cx_ctorGetIncompleteDir(const cx_ctor* ctor, const char** setme);
// Only CX_PRI_LOW, CX_PRI_NORMAL and CX_PRI_HIGH are taken.
void cx_ctorSetBandwidthPriority(cx_ctor* ctor, cx_priority_t priority);
cx_priority_t cx_ctorGetBandwidthPriority(const cx_ctor* ctor);

// Replaces the low (CX_PRI_LOW), high (CX_PRI_HIGH) or normal (any other) list of files.
void cx_ctorSetFilePriorities(cx_ctor* ctor, const cx_file_index_t* files,
                              cx_file_index_t fileCount, cx_priority_t priority);
// Replaces the wanted or the unwanted list of files.
void cx_ctorSetFilesWanted(cx_ctor* ctor, const cx_file_index_t* files, cx_file_index_t fileCount,
                           bool wanted);
// Apply the lists to a new torrent: low, normal, then high; unwanted, then wanted.
void cx_ctorInitTorrentPriorities(const cx_ctor* ctor, cx_torrent* tor);
void cx_ctorInitTorrentWanted(const cx_ctor* ctor, cx_torrent* tor);

}  // extern "C"
