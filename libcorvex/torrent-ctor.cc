// The constructor owns everything it holds: the metainfo tree, the exact bytes of its "info"
// value (from which the info-hash is computed), the strings and the file lists.
#include "libcorvex/torrent-ctor.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "libcorvex/magnet.h"
#include "libcorvex/session-hooks.h"
#include "libcorvex/utils.h"

namespace {

// Settings for one mode. The isSet flags tell a value given as false or 0 from one never given;
// isSet_connected goes with peerLimit.
struct optional_args {
    bool isSet_paused;
    bool isSet_connected;
    bool isSet_downloadDir;
    bool isPaused;
    uint16_t peerLimit;
    char* downloadDir;
};

// One list of file indices with its count.
struct FileList {
    cx_file_index_t* files;
    cx_file_index_t count;
};

// Replaces the list with a copy of files, so the caller keeps its own array. A count of 0 empties
// the list. The old array is freed before the copy is made, so files must not point into it.
void setFileList(FileList* list, const cx_file_index_t* files, cx_file_index_t count) {
    cx_free(list->files);
    list->files =
        count > 0 ? static_cast<cx_file_index_t*>(cx_memdup(files, sizeof(cx_file_index_t) * count))
                  : nullptr;
    // A failed copy leaves an empty list, which keeps the rule that a count above 0 means files is
    // not NULL.
    list->count = list->files != nullptr ? count : 0;
}

// The mode is used as an index into the two-element optionalArgs, so each accessor that takes one
// checks it here first.
bool isMode(cx_ctorMode mode) {
    return mode == CX_FALLBACK || mode == CX_FORCE;
}

}  // namespace

// Allocated with cx_new0 and released with cx_free, so no C++ constructor or destructor runs:
// members must be plain data for which all zeros means empty. A new pointer member also needs its
// release in cx_ctorFree.
struct cx_ctor {
    cx_session* session;
    bool saveInOurTorrentsDir;
    bool doDelete;
    bool isSet_delete;
    cx_priority_t bandwidthPriority;
    bool isSet_metainfo;
    cx_benc metainfo;
    // Bytes holding the "info" value exactly as read (the whole file when read from one, so
    // it is not copied again); NULL for metainfo built or changed in memory.
    uint8_t* source;
    size_t infoOffset;
    size_t infoLength;
    char* sourceFile;
    // Indexed by cx_ctorMode: one set of values for CX_FALLBACK and one for CX_FORCE.
    optional_args optionalArgs[2];
    char* incompleteDir;
    FileList want;
    FileList notWant;
    FileList low;
    FileList normal;
    FileList high;
};

namespace {

// Pointer, offset and length change together, since cx_ctorGetInfoBytes combines all three. With
// source NULL it reports that there are no exact bytes.
void dropInfoBytes(cx_ctor* ctor) {
    cx_free(ctor->source);
    ctor->source = nullptr;
    ctor->infoOffset = 0;
    ctor->infoLength = 0;
}

// Brings everything tied to the loaded metainfo back to its empty state, the source file name
// included. The other settings, such as priorities and directories, stay.
void clearMetainfo(cx_ctor* ctor) {
    // Only a tree that was parsed successfully is freed here; the flag is false for a new
    // constructor and after a failed parse.
    if (ctor->isSet_metainfo) {
        ctor->isSet_metainfo = false;
        cx_bencFree(&ctor->metainfo);
    }
    memset(&ctor->metainfo, 0, sizeof(ctor->metainfo));
    dropInfoBytes(ctor);
    cx_free(ctor->sourceFile);
    ctor->sourceFile = nullptr;
}

// Where the "info" dictionary the tree holds lies in the bytes it was parsed from.
bool findInfoBytes(cx_ctor* ctor, const uint8_t* bytes, size_t len, size_t* offset,
                   size_t* infoLen) {
    cx_benc* info = nullptr;
    // Both must hold: the parsed tree has a dictionary under "info", and the scan of the raw bytes
    // finds where it lies.
    return cx_bencDictFindDict(&ctor->metainfo, "info", &info) &&
           cx_metainfoFindInfo(bytes, len, offset, infoLen);
}

// Parses len bytes into the metainfo; owned (may be NULL) is a buffer holding those bytes
// that the constructor may keep instead of copying them.
int setMetainfo(cx_ctor* ctor, const uint8_t* bytes, size_t len, uint8_t* owned) {
    // The old metainfo goes first, so bytes must not point into anything the constructor already
    // holds.
    clearMetainfo(ctor);
    const int err = cx_bencLoad(bytes, len, &ctor->metainfo, nullptr);
    if (err != 0) {
        // Whatever the failed parse left in the tree is wiped, and isSet_metainfo stays false.
        // From here on, owned is either kept as source or freed on each path, so the caller must
        // not free it.
        memset(&ctor->metainfo, 0, sizeof(ctor->metainfo));
        cx_free(owned);
        return err;
    }
    ctor->isSet_metainfo = true;
    size_t offset = 0;
    size_t infoLen = 0;
    // Metainfo without an info dictionary is still accepted: the call succeeds with the tree set
    // and source NULL.
    if (!findInfoBytes(ctor, bytes, len, &offset, &infoLen)) {
        cx_free(owned);
        return 0;
    }
    // A buffer handed over is kept whole and the offset points into it: for a 1000-byte file with
    // 700 bytes of info at 200, source holds all 1000, infoOffset is 200 and infoLength 700.
    // Otherwise only those 700 bytes are copied, and infoOffset keeps the 0 that clearMetainfo
    // set.
    if (owned != nullptr) {
        ctor->source = owned;
        ctor->infoOffset = offset;
    } else {
        ctor->source = static_cast<uint8_t*>(cx_memdup(bytes + offset, infoLen));
    }
    ctor->infoLength = ctor->source != nullptr ? infoLen : 0;
    return 0;
}

// A metainfo whose info dictionary has no name is named after its file. The dictionary then
// differs from the bytes read, and its written-out form gives the info-hash.
void nameAfterFile(cx_ctor* ctor, const char* filename) {
    cx_benc* info = nullptr;
    if (!ctor->isSet_metainfo || !cx_bencDictFindDict(&ctor->metainfo, "info", &info))
        return;
    const char* name = nullptr;
    // Either key with a non-empty value is enough to leave the dictionary alone; an empty string
    // counts as no name.
    if ((cx_bencDictFindStr(info, "name.utf-8", &name) && *name != '\0') ||
        (cx_bencDictFindStr(info, "name", &name) && *name != '\0'))
        return;
    char* base = cx_basename(filename);
    if (base == nullptr)
        return;
    cx_bencDictAddStr(info, "name", base);
    cx_free(base);
    // The kept bytes lack the name just added, so they no longer match the tree and must not be
    // handed out as its info value.
    dropInfoBytes(ctor);
}

}  // namespace

extern "C" {

cx_ctor* cx_ctorNew(cx_session* session) {
    cx_ctor* ctor = cx_new0(cx_ctor, 1);
    if (ctor == nullptr)
        return nullptr;
    ctor->session = session;
    ctor->bandwidthPriority = CX_PRI_NORMAL;
    // The session's own settings become the fallback values, and the CX_FORCE set starts out
    // empty. Without a session neither mode has values, and the getters return 1 until a setter is
    // called.
    if (session != nullptr) {
        const cx_session_hooks* hooks = cx_sessionHooks();
        cx_ctorSetDeleteSource(ctor, hooks->deleteSource(session));
        cx_ctorSetPaused(ctor, CX_FALLBACK, hooks->paused(session));
        cx_ctorSetPeerLimit(ctor, CX_FALLBACK, hooks->peerLimitPerTorrent(session));
        cx_ctorSetDownloadDir(ctor, CX_FALLBACK, hooks->downloadDir(session));
    }
    cx_ctorSetSave(ctor, true);
    return ctor;
}

void cx_ctorFree(cx_ctor* ctor) {
    if (ctor == nullptr)
        return;
    // Frees the tree, the kept bytes and the source file name; the strings and lists that outlive
    // a change of metainfo follow. The session is only borrowed and is left alone.
    clearMetainfo(ctor);
    cx_free(ctor->optionalArgs[CX_FALLBACK].downloadDir);
    cx_free(ctor->optionalArgs[CX_FORCE].downloadDir);
    cx_free(ctor->incompleteDir);
    for (FileList* list : {&ctor->want, &ctor->notWant, &ctor->low, &ctor->normal, &ctor->high})
        cx_free(list->files);
    cx_free(ctor);
}

int cx_ctorSetMetainfo(cx_ctor* ctor, const uint8_t* metainfo, size_t len) {
    return setMetainfo(ctor, metainfo, len, nullptr);
}

int cx_ctorSetMetainfoFromFile(cx_ctor* ctor, const char* filename) {
    size_t len = 0;
    uint8_t* content = filename != nullptr ? cx_loadFile(filename, &len) : nullptr;
    // The result when the file cannot be loaded or is empty; otherwise setMetainfo's result
    // replaces it.
    int err = 1;
    if (content != nullptr && len > 0) {
        // The buffer is passed both as the bytes to parse and as owned, so setMetainfo keeps or
        // frees it and this function must not touch it again.
        err = setMetainfo(ctor, content, len, content);
    } else {
        clearMetainfo(ctor);
        cx_free(content);
    }
    // This has to follow the parse, because clearMetainfo drops the source file name. The name is
    // recorded even when loading failed.
    cx_free(ctor->sourceFile);
    ctor->sourceFile = cx_strdup(filename);
    // Does nothing after a failed load, as isSet_metainfo is then false.
    if (filename != nullptr)
        nameAfterFile(ctor, filename);
    return err;
}

// Turns the link into a metainfo tree, writes that out as bencoded text and parses it again, so a
// magnet link passes through the same steps as metainfo given as bytes. A link that does not parse
// clears the earlier metainfo and returns -1.
int cx_ctorSetMetainfoFromMagnetLink(cx_ctor* ctor, const char* magnet_link) {
    cx_magnet_info* magnet = cx_magnetParse(magnet_link);
    if (magnet == nullptr) {
        clearMetainfo(ctor);
        return -1;
    }
    cx_benc top;
    cx_magnetCreateMetainfo(magnet, &top);
    cx_magnetFree(magnet);
    int len = 0;
    char* bencoded = cx_bencToStr(&top, CX_FMT_BENC, &len);
    cx_bencFree(&top);
    const int err = cx_ctorSetMetainfo(ctor, reinterpret_cast<const uint8_t*>(bencoded),
                                       static_cast<size_t>(len));
    cx_free(bencoded);
    return err;
}

int cx_ctorSetMetainfoFromHash(cx_ctor* ctor, const char* hashString) {
    const char* filename = ctor->session != nullptr && hashString != nullptr
                               ? cx_sessionHooks()->findTorrentFile(ctor->session, hashString)
                               : nullptr;
    // Unlike a failed file or magnet link, a hash with no file found leaves the metainfo already
    // set in place.
    if (filename == nullptr)
        return EINVAL;
    return cx_ctorSetMetainfoFromFile(ctor, filename);
}

// Returns 0 when there is metainfo, 1 when not; setme may be NULL just to ask. The tree stays the
// constructor's: callers must not free it, and it is emptied when other metainfo is set.
int cx_ctorGetMetainfo(cx_ctor* ctor, cx_benc** setme) {
    if (ctor == nullptr || !ctor->isSet_metainfo)
        return 1;
    if (setme != nullptr)
        *setme = &ctor->metainfo;
    return 0;
}

// The pointer leads into the constructor's buffer and lasts until the metainfo is replaced or the
// constructor freed. False is also the answer after nameAfterFile has added a name, when the tree
// must be written out instead.
bool cx_ctorGetInfoBytes(const cx_ctor* ctor, const uint8_t** setme, size_t* setme_len) {
    if (ctor == nullptr || ctor->source == nullptr)
        return false;
    *setme = ctor->source + ctor->infoOffset;
    *setme_len = ctor->infoLength;
    return true;
}

// Stays valid only until the metainfo is next set or the constructor is freed.
const char* cx_ctorGetSourceFile(const cx_ctor* ctor) {
    return ctor->sourceFile;
}

cx_session* cx_ctorGetSession(const cx_ctor* ctor) {
    return ctor->session;
}

void cx_ctorSetDeleteSource(cx_ctor* ctor, bool deleteSource) {
    ctor->doDelete = deleteSource;
    ctor->isSet_delete = true;
}

// Returns 1 and leaves setme alone when no choice was made, as for a constructor without a
// session; 0 means a value is set. The getters that take a mode follow the same convention.
int cx_ctorGetDeleteSource(const cx_ctor* ctor, bool* setme) {
    if (!ctor->isSet_delete)
        return 1;
    if (setme != nullptr)
        *setme = ctor->doDelete;
    return 0;
}

void cx_ctorSetSave(cx_ctor* ctor, bool saveInOurTorrentsDir) {
    ctor->saveInOurTorrentsDir = saveInOurTorrentsDir;
}

bool cx_ctorGetSave(const cx_ctor* ctor) {
    return ctor != nullptr && ctor->saveInOurTorrentsDir;
}

// A mode other than the two known ones is ignored. Setting false still counts as set, so
// cx_ctorGetPaused then returns 0 and gives false.
void cx_ctorSetPaused(cx_ctor* ctor, cx_ctorMode mode, bool isPaused) {
    if (!isMode(mode))
        return;
    ctor->optionalArgs[mode].isSet_paused = true;
    ctor->optionalArgs[mode].isPaused = isPaused;
}

int cx_ctorGetPaused(const cx_ctor* ctor, cx_ctorMode mode, bool* setme) {
    if (!isMode(mode) || !ctor->optionalArgs[mode].isSet_paused)
        return 1;
    if (setme != nullptr)
        *setme = ctor->optionalArgs[mode].isPaused;
    return 0;
}

void cx_ctorSetPeerLimit(cx_ctor* ctor, cx_ctorMode mode, uint16_t peerLimit) {
    if (!isMode(mode))
        return;
    ctor->optionalArgs[mode].isSet_connected = true;
    ctor->optionalArgs[mode].peerLimit = peerLimit;
}

int cx_ctorGetPeerLimit(const cx_ctor* ctor, cx_ctorMode mode, uint16_t* setme) {
    if (!isMode(mode) || !ctor->optionalArgs[mode].isSet_connected)
        return 1;
    if (setme != nullptr)
        *setme = ctor->optionalArgs[mode].peerLimit;
    return 0;
}

// Stores a copy; NULL or an empty string removes the setting. After "/a" and then "",
// cx_ctorGetDownloadDir returns 1 for that mode. The old string is freed first, so directory must
// not be the pointer that getter gave.
void cx_ctorSetDownloadDir(cx_ctor* ctor, cx_ctorMode mode, const char* directory) {
    if (!isMode(mode))
        return;
    optional_args* args = &ctor->optionalArgs[mode];
    cx_free(args->downloadDir);
    args->downloadDir = nullptr;
    args->isSet_downloadDir = false;
    if (directory != nullptr && *directory != '\0') {
        args->downloadDir = cx_strdup(directory);
        // If the copy fails the directory counts as unset, so the getter never reports success
        // with NULL.
        args->isSet_downloadDir = args->downloadDir != nullptr;
    }
}

int cx_ctorGetDownloadDir(const cx_ctor* ctor, cx_ctorMode mode, const char** setme) {
    if (!isMode(mode) || !ctor->optionalArgs[mode].isSet_downloadDir)
        return 1;
    if (setme != nullptr)
        *setme = ctor->optionalArgs[mode].downloadDir;
    return 0;
}

// There is one value here, not one for each mode, and no flag beside it: a NULL pointer is the
// unset state.
void cx_ctorSetIncompleteDir(cx_ctor* ctor, const char* directory) {
    cx_free(ctor->incompleteDir);
    ctor->incompleteDir = cx_strdup(directory);
}

int cx_ctorGetIncompleteDir(const cx_ctor* ctor, const char** setme) {
    if (ctor->incompleteDir == nullptr)
        return 1;
    if (setme != nullptr)
        *setme = ctor->incompleteDir;
    return 0;
}

void cx_ctorSetBandwidthPriority(cx_ctor* ctor, cx_priority_t priority) {
    // Any other value is ignored and the earlier priority stays.
    if (priority == CX_PRI_LOW || priority == CX_PRI_NORMAL || priority == CX_PRI_HIGH)
        ctor->bandwidthPriority = priority;
}

cx_priority_t cx_ctorGetBandwidthPriority(const cx_ctor* ctor) {
    return ctor->bandwidthPriority;
}

void cx_ctorSetFilePriorities(cx_ctor* ctor, const cx_file_index_t* files,
                              cx_file_index_t fileCount, cx_priority_t priority) {
    // Any priority that is neither low nor high lands in the normal list. A call replaces that one
    // list and leaves the other two, so a file may end up in several.
    FileList* list = priority == CX_PRI_LOW    ? &ctor->low
                     : priority == CX_PRI_HIGH ? &ctor->high
                                               : &ctor->normal;
    setFileList(list, files, fileCount);
}

void cx_ctorSetFilesWanted(cx_ctor* ctor, const cx_file_index_t* files, cx_file_index_t fileCount,
                           bool wanted) {
    setFileList(wanted ? &ctor->want : &ctor->notWant, files, fileCount);
}

void cx_ctorInitTorrentPriorities(const cx_ctor* ctor, cx_torrent* tor) {
    const cx_session_hooks* hooks = cx_sessionHooks();
    const struct {
        const FileList* list;
        cx_priority_t priority;
    } order[] = {
        {&ctor->low, CX_PRI_LOW}, {&ctor->normal, CX_PRI_NORMAL}, {&ctor->high, CX_PRI_HIGH}};
    // The order decides for a file in more than one list: one in both low and high is passed to
    // the hook as low first and as high last.
    for (const auto& step : order)
        for (cx_file_index_t i = 0; i < step.list->count; ++i)
            hooks->initFilePriority(tor, step.list->files[i], step.priority);
}

void cx_ctorInitTorrentWanted(const cx_ctor* ctor, cx_torrent* tor) {
    const cx_session_hooks* hooks = cx_sessionHooks();
    // Unwanted files go first, so an index in both lists is last reported as wanted. Empty lists
    // make no call.
    if (ctor->notWant.count > 0)
        hooks->initFileDLs(tor, ctor->notWant.files, ctor->notWant.count, false);
    if (ctor->want.count > 0)
        hooks->initFileDLs(tor, ctor->want.files, ctor->want.count, true);
}

}  // extern "C"
