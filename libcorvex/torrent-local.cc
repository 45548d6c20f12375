#include "libcorvex/torrent-local.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcorvex/cache.h"
#include "libcorvex/crypto.h"
#include "libcorvex/cxevent.h"
#include "libcorvex/fdlimit.h"
#include "libcorvex/log.h"
#include "libcorvex/platform.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"
#include "libcorvex/verify.h"

namespace {

std::string partialName(const cx_file* file) {
    return std::string(file->name != nullptr ? file->name : "") + ".part";
}

}  // namespace

bool cx_torrentFindFile2(const cx_torrent* tor, cx_file_index_t fileIndex, const char** base,
                         char** subpath, time_t* mtime) {
    if (fileIndex >= tor->info.fileCount)
        return false;
    const cx_file* file = &tor->info.files[fileIndex];
    const std::string name = file->name != nullptr ? file->name : "";
    const std::string partial = partialName(file);
    const struct {
        const char* dir;
        const std::string* name;
    } tries[] = {{tor->downloadDir, &name},
                 {tor->incompleteDir, &name},
                 {tor->incompleteDir, &partial},
                 {tor->downloadDir, &partial}};
    for (const auto& t : tries) {
        if (t.dir == nullptr || *t.dir == '\0')
            continue;
        // A link in the file's place, or on the way to it, is never taken for the file.
        struct stat sb;
        if (!cx_statBelow(t.dir, t.name->c_str(), &sb))
            continue;
        const time_t when = sb.st_mtime;
        if (base != nullptr)
            *base = t.dir;
        if (subpath != nullptr)
            *subpath = cx_strdup(t.name->c_str());
        if (mtime != nullptr)
            *mtime = when;
        return true;
    }
    return false;
}

char* cx_torrentFindFile(const cx_torrent* tor, cx_file_index_t file) {
    const char* base = nullptr;
    char* subpath = nullptr;
    if (!cx_torrentFindFile2(tor, file, &base, &subpath, nullptr))
        return nullptr;
    const std::string path = std::string(base) + "/" + subpath;
    cx_free(subpath);
    return cx_strdup(path.c_str());
}

char* cx_torrentBuildPartial(const cx_torrent* tor, cx_file_index_t file) {
    return cx_strdup(partialName(&tor->info.files[file]).c_str());
}

// ---- folders -------------------------------------------------------------------------------

namespace {

const char* torName(const cx_torrent* tor) {
    return tor->info.name != nullptr ? tor->info.name : "";
}

time_t nowSecs() {
    return cx_time() != 0 ? cx_time() : time(nullptr);
}

// The current folder: the download folder, unless an incomplete folder is used and the first
// file is not found (then the incomplete folder) or is found elsewhere (then where it is).
void refreshCurrentDir(cx_torrent* tor) {
    const char* dir = tor->downloadDir;
    if (tor->incompleteDir != nullptr) {
        const char* base = nullptr;
        if (cx_torrentHasMetadata(tor) && cx_torrentFindFile2(tor, 0, &base, nullptr, nullptr))
            dir = base;
        else
            dir = tor->incompleteDir;
    }
    tor->currentDir = dir;
}

// Whether subpath below the two folders is one file on disk (no link followed on the way).
bool sameFileBelow(const std::string& baseA, const std::string& baseB, const std::string& subpath) {
    struct stat sa;
    struct stat sb;
    return cx_statBelow(baseA.c_str(), subpath.c_str(), &sa) &&
           cx_statBelow(baseB.c_str(), subpath.c_str(), &sb) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool sameFolder(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Copies every byte of in to out; 0 or an errno.
int copyBytes(int in, int out, double* done, const std::function<void(double)>& progress) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            off += w;
        }
        *done += static_cast<double>(n);
        progress(*done);
    }
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// The mark of a file is copied with its bytes, so that the torrent still knows it for its own.
void copyMark(int in, int out) {
    char value[256];
    const ssize_t n = fgetxattr(in, "user.corvex.torrent", value, sizeof(value));
    if (n > 0)
        fsetxattr(out, "user.corvex.torrent", value, static_cast<size_t>(n), 0);
}

// Moves subpath from below one folder to below another, never following a link below either
// and never replacing a file at the target: a rename, or across file systems a copy to a hidden
// temporary name beside the target, synced and renamed into place before the source goes.
// 0 or an errno.
int moveOneFile(const std::string& fromBase, const std::string& toBase, const std::string& subpath,
                const std::function<void(double)>& progress) {
    const char* leaf = nullptr;
    Fd from(cx_openParentBelow(fromBase.c_str(), subpath.c_str(), false, &leaf));
    if (from.fd < 0)
        return errno;
    Fd to(cx_openParentBelow(toBase.c_str(), subpath.c_str(), true, &leaf));
    if (to.fd < 0)
        return errno;
    struct stat st;
    if (fstatat(from.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return ELOOP;
    if (renameat2(from.fd, leaf, to.fd, leaf, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EXDEV)
        return errno;
    if (faccessat(to.fd, leaf, F_OK, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return EEXIST;
    Fd in(openat(from.fd, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0)
        return errno;
    char suffix[8];
    cx_cryptoRandBuf(suffix, sizeof(suffix));
    std::string tmp = std::string(".") + leaf + ".";
    for (unsigned char c : suffix)
        tmp += "0123456789abcdefghijklmnopqrstuv"[c % 32];
    Fd out(openat(to.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  st.st_mode & 07777));
    if (out.fd < 0)
        return errno;
    double done = 0;
    int err = copyBytes(in.fd, out.fd, &done, progress);
    if (err == 0) {
        copyMark(in.fd, out.fd);
        if (fchmod(out.fd, st.st_mode & 07777) != 0 || fsync(out.fd) != 0)
            err = errno;
    }
    if (err == 0 && renameat2(to.fd, tmp.c_str(), to.fd, leaf, RENAME_NOREPLACE) != 0)
        err = errno;
    if (err == 0 && fsync(to.fd) != 0)
        err = errno;
    if (err != 0) {
        unlinkat(to.fd, tmp.c_str(), 0);
        return err;
    }
    if (unlinkat(from.fd, leaf, 0) != 0)
        cx_ndbg("fdlimit", "Couldn't remove \"%s/%s\": %s", fromBase.c_str(), subpath.c_str(),
                cx_strerror(errno));
    return 0;
}

// ---- deletion ------------------------------------------------------------------------------

bool isJunk(const std::string& name) {
    return name == ".DS_Store" || name == "desktop.ini" || name == "Thumbs.db";
}

// Deletes name inside the folder dirfd (shown as path): by the caller's function, or there.
void deleteAt(int dirfd, const char* name, const std::string& path, int (*fileFunc)(const char*)) {
    if (fileFunc != nullptr)
        fileFunc(path.c_str());
    else
        unlinkat(dirfd, name, 0);
}

// Removes junk files and empty folders below and including the folder name inside parent,
// never through a link; folders with other files stay.
void removeEmptyFolders(int parent, const std::string& name, const std::string& path,
                        int (*fileFunc)(const char*)) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> junk;
    std::vector<std::string> folders;
    while (const dirent* e = readdir(dir)) {
        const std::string entry = e->d_name;
        struct stat sb;
        if (entry == "." || entry == ".." || fstatat(fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(sb.st_mode))
            folders.push_back(entry);
        else if (S_ISREG(sb.st_mode) && isJunk(entry))
            junk.push_back(entry);
    }
    for (const std::string& f : folders)
        removeEmptyFolders(fd, f, path + "/" + f, fileFunc);
    for (const std::string& j : junk)
        deleteAt(fd, j.c_str(), path + "/" + j, fileFunc);
    closedir(dir);
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // only when empty
}

// Whether subpath below dir is a regular file this torrent made (it carries the torrent's
// mark), reached without a link; a same-named file of anyone else is never the torrent's.
bool isOwnFile(const cx_torrent* tor, const char* dir, const std::string& subpath) {
    const int fd = cx_openBelow(dir, subpath.c_str(), O_RDONLY, nullptr);
    if (fd < 0)
        return false;
    const bool own = cx_fileHasMark(fd, tor->info.hashString);
    close(fd);
    return own;
}

// Deletes the files of the torrent's file list that it made, under their names or ".part"
// names, then those of their folders that hold nothing else but junk.
void deleteData(cx_torrent* tor, const char* dir, int (*fileFunc)(const char*)) {
    if (!cx_torrentHasMetadata(tor) || !cx_isSafeDataFolder(dir))
        return;
    std::vector<std::string> tops;
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
        const std::string name = tor->info.files[i].name;
        for (const std::string& n : {name, name + ".part"}) {
            const char* leaf = nullptr;
            Fd parent(cx_openParentBelow(dir, n.c_str(), false, &leaf));
            struct stat sb;
            if (parent.fd < 0 || fstatat(parent.fd, leaf, &sb, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (isOwnFile(tor, dir, n))
                deleteAt(parent.fd, leaf, std::string(dir) + "/" + n, fileFunc);
            else
                cx_ninf(torName(tor), "Keeping \"%s/%s\": this torrent did not write it", dir,
                        n.c_str());
        }
        const size_t slash = name.find('/');
        if (slash != std::string::npos)
            tops.push_back(name.substr(0, slash));
    }
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    Fd base(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.fd < 0)
        return;
    for (const std::string& t : tops)
        removeEmptyFolders(base.fd, t, std::string(dir) + "/" + t, fileFunc);
}

// ---- relocation ----------------------------------------------------------------------------

struct Relocation {
    cx_session* session;
    int torrentId;
    std::string location;
    std::string oldDir;
    bool move;
    volatile double* progress;
    volatile int* state;
    std::vector<std::pair<std::string, std::string>> moves;  // folder and name found, to move
    std::vector<uint64_t> lengths;
    uint64_t totalSize;
    int err = 0;
    bool sameFolder = false;  // the target is the current folder: nothing moves
};

void setProgress(Relocation* r, double value) {
    if (r->progress != nullptr)
        __atomic_store(const_cast<double*>(r->progress), &value, __ATOMIC_RELEASE);
}

void setState(Relocation* r, int value) {
    if (r->state != nullptr)
        __atomic_store_n(const_cast<int*>(r->state), value, __ATOMIC_RELEASE);
}

// Back on the event thread: the torrent takes its new folders, if it still exists.
void relocationDone(void* vr) {
    std::unique_ptr<Relocation> r(static_cast<Relocation*>(vr));
    cx_torrent* tor =
        cx_isSession(r->session) ? cx_torrentFindFromId(r->session, r->torrentId) : nullptr;
    if (tor == nullptr) {
        setState(r.get(), CX_LOC_ERROR);
        return;
    }
    {
        SessionLock lock(tor->session);
        if (r->err == 0) {
            // What is left in the old folder after a move is deleted; when the target is that
            // folder, what is left is the data itself.
            if (r->move && !r->sameFolder)
                deleteData(tor, r->oldDir.c_str(), nullptr);
            cx_torrentSetDownloadDir(tor, r->location.c_str());
            if (r->move) {
                cx_free(tor->incompleteDir);
                tor->incompleteDir = nullptr;
                tor->currentDir = tor->downloadDir;
            }
        }
        tor->isRelocating = false;
        tor->anyDate = nowSecs();
    }
    setState(r.get(), r->err == 0 ? CX_LOC_DONE : CX_LOC_ERROR);
}

void relocationThread(void* vr) {
    auto* r = static_cast<Relocation*>(vr);
    uint64_t handled = 0;
    for (size_t i = 0; i < r->moves.size() && r->err == 0; ++i) {
        const auto& [base, sub] = r->moves[i];
        if (!base.empty()) {
            const std::string from = base + "/" + sub;
            const std::string to = r->location + "/" + sub;
            cx_ninf(nullptr, "moving \"%s\" to \"%s\"", from.c_str(), to.c_str());
            r->err = moveOneFile(base, r->location, sub, [&](double done) {
                if (r->totalSize > 0)
                    setProgress(r, (static_cast<double>(handled) + done) /
                                       static_cast<double>(r->totalSize));
            });
            if (r->err != 0)
                cx_nerr(nullptr, "error moving \"%s\" to \"%s\": %s", from.c_str(), to.c_str(),
                        cx_strerror(r->err));
        }
        handled += r->lengths[i];
        if (r->totalSize > 0)
            setProgress(r, static_cast<double>(handled) / static_cast<double>(r->totalSize));
    }
    cx_runInEventThread(r->session, relocationDone, r);
}

void setLocationImpl(void* vr) {
    auto* r = static_cast<Relocation*>(vr);
    cx_torrent* tor =
        cx_isSession(r->session) ? cx_torrentFindFromId(r->session, r->torrentId) : nullptr;
    if (tor == nullptr) {
        setState(r, CX_LOC_ERROR);
        delete r;
        return;
    }
    if (cx_torrent* other =
            cx_torrentFindDataClash(tor->session, &tor->info, r->location.c_str(), nullptr, tor)) {
        cx_nerr(torName(tor), "Refused to move to \"%s\": \"%s\" keeps its data there",
                r->location.c_str(), torName(other));
        setState(r, CX_LOC_ERROR);
        delete r;
        return;
    }
    const char* current = tor->currentDir != nullptr ? tor->currentDir : "";
    cx_ndbg(torName(tor), "Moving \"%s\" location from currentDir \"%s\" to \"%s\"", torName(tor),
            current, r->location.c_str());
    cx_mkdirp(r->location.c_str(), 0777);
    r->oldDir = current;
    r->totalSize = tor->info.totalSize;
    {
        SessionLock lock(tor->session);
        tor->isRelocating = true;
    }
    r->sameFolder = sameFolder(r->location, current);
    if (!r->sameFolder) {
        cx_verifyRemove(tor);
        // The cached blocks go to the old files first, then nothing of the torrent stays open.
        if (tor->session->cache != nullptr)
            cx_cacheFlushTorrent(tor->session->cache, tor);
        cx_fdTorrentClose(tor->session, tor->uniqueId);
        for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
            const char* base = nullptr;
            char* sub = nullptr;
            std::pair<std::string, std::string> move;
            if (cx_torrentFindFile2(tor, i, &base, &sub, nullptr)) {
                cx_ndbg(torName(tor), "Found file #%d: %s/%s", static_cast<int>(i), base, sub);
                if (r->move && !sameFileBelow(base, r->location, sub))
                    move = {base, sub};
                cx_free(sub);
            }
            r->moves.push_back(move);
            r->lengths.push_back(tor->info.files[i].length);
        }
    }
    // The copying runs off the event thread, which keeps serving meanwhile.
    if (cx_threadNew(relocationThread, r) == nullptr) {
        r->err = EAGAIN;
        relocationDone(r);
    }
}

}  // namespace

bool cx_isSafeDataFolder(const char* path) {
    if (path == nullptr || path[0] != '/')
        return false;
    bool anyComponent = false;
    for (const char* p = path; *p != '\0';) {
        while (*p == '/')
            ++p;
        const char* end = strchrnul(p, '/');
        const std::string_view part(p, static_cast<size_t>(end - p));
        if (part == "." || part == "..")
            return false;
        anyComponent |= !part.empty();
        p = end;
    }
    return anyComponent;
}

namespace {

// A folder as one key: the file on disk when it exists, else its text without repeated or
// trailing slashes.
std::string folderKey(const char* dir) {
    struct stat sb;
    if (stat(dir, &sb) == 0)
        return "@" + std::to_string(sb.st_dev) + ":" + std::to_string(sb.st_ino);
    std::string key;
    for (const char* p = dir; *p != '\0'; ++p)
        if (*p != '/' || key.empty() || key.back() != '/')
            key += *p;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

// The name a file's data takes directly in its folder, ".part" removed.
std::string_view topName(const char* name) {
    std::string_view top(name, static_cast<size_t>(strchrnul(name, '/') - name));
    if (top.size() > 5 && top.substr(top.size() - 5) == ".part")
        top.remove_suffix(5);
    return top;
}

// Calls use with each name the torrent's data takes directly in its folder.
template <typename Use>
void forEachTopName(const cx_info* info, Use use) {
    const auto add = [&](const char* name) {
        if (name != nullptr && *name != '\0')
            use(topName(name));
    };
    for (cx_file_index_t i = 0; i < info->fileCount; ++i)
        add(info->files[i].name);
    if (info->fileCount == 0)
        add(info->name);
}

// The same names as texts.
std::vector<std::string> topNames(const cx_info* info) {
    std::vector<std::string> names;
    forEachTopName(info, [&](std::string_view top) { names.emplace_back(top); });
    return names;
}

// Whether the torrent's data takes one of the sorted names in its folder: a place of its can
// only be one of those names'. Nothing is made or looked up on disk for it.
bool takesAnyOf(const cx_info* info, const std::vector<std::string>& sorted) {
    bool found = false;
    forEachTopName(info, [&](std::string_view top) {
        found = found || std::binary_search(sorted.begin(), sorted.end(), top,
                                            std::less<std::string_view>());
    });
    return found;
}

// Every (folder, top-level name) place the data takes.
std::vector<std::string> dataPlaces(const cx_info* info, const char* downloadDir,
                                    const char* incompleteDir) {
    std::vector<std::string> places;
    for (const char* dir : {downloadDir, incompleteDir}) {
        if (dir == nullptr || *dir == '\0')
            continue;
        const std::string folder = folderKey(dir);
        for (const std::string& top : topNames(info))
            places.push_back(folder + "/" + top);
    }
    std::sort(places.begin(), places.end());
    return places;
}

}  // namespace

cx_torrent* cx_torrentFindDataClash(cx_session* session, const cx_info* info,
                                    const char* downloadDir, const char* incompleteDir,
                                    const cx_torrent* skip) {
    const std::vector<std::string> wanted = dataPlaces(info, downloadDir, incompleteDir);
    if (wanted.empty())
        return nullptr;
    // A torrent whose data takes none of the same names shares no place: it is passed over
    // without its folders looked up on disk, so that an add costs little for each torrent.
    std::vector<std::string> names = topNames(info);
    std::sort(names.begin(), names.end());
    for (cx_torrent* tor = cx_torrentNext(session, nullptr); tor != nullptr;
         tor = cx_torrentNext(session, tor)) {
        if (tor == skip || !takesAnyOf(&tor->info, names))
            continue;
        const std::vector<std::string> used =
            dataPlaces(&tor->info, tor->downloadDir, tor->incompleteDir);
        std::vector<std::string> common;
        std::set_intersection(wanted.begin(), wanted.end(), used.begin(), used.end(),
                              std::back_inserter(common));
        if (!common.empty())
            return tor;
    }
    return nullptr;
}

void cx_torrentSetDownloadDir(cx_torrent* tor, const char* path) {
    if (!cx_isTorrent(tor))
        return;
    SessionLock lock(tor->session);
    if (path == nullptr || tor->downloadDir == nullptr || strcmp(path, tor->downloadDir) != 0) {
        cx_free(tor->downloadDir);
        tor->downloadDir = cx_strdup(path);
        cx_torrentSetDirty(tor);
    }
    refreshCurrentDir(tor);
}

void cx_torrentSetLocation(cx_torrent* tor, const char* location, bool move,
                           volatile double* setme_progress, volatile int* setme_state) {
    if (!cx_isTorrent(tor) || location == nullptr)
        return;
    if (!cx_isSafeDataFolder(location)) {
        cx_nerr(torName(tor), "Refused to move to \"%s\": not an absolute folder", location);
        if (setme_state != nullptr)
            __atomic_store_n(const_cast<int*>(setme_state), CX_LOC_ERROR, __ATOMIC_RELEASE);
        return;
    }
    auto* r = new Relocation{tor->session,   tor->uniqueId, location, {}, move,
                             setme_progress, setme_state,   {},       {}, 0};
    setState(r, CX_LOC_MOVING);
    setProgress(r, 0);
    cx_runInEventThread(tor->session, setLocationImpl, r);
}

void cx_torrentDeleteLocalData(cx_torrent* tor, int (*fileFunc)(const char* path)) {
    if (!cx_isTorrent(tor))
        return;
    if (tor->session->cache != nullptr)
        cx_cacheFlushTorrent(tor->session->cache, tor);
    cx_fdTorrentClose(tor->session, tor->uniqueId);
    deleteData(tor, tor->currentDir, fileFunc);
}

uint64_t cx_torrentGetCurrentSizeOnDisk(const cx_torrent* tor) {
    uint64_t total = 0;
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
        char* path = cx_torrentFindFile(tor, i);
        struct stat st;
        if (path != nullptr && lstat(path, &st) == 0)
            total += static_cast<uint64_t>(st.st_size);
        cx_free(path);
    }
    return total;
}

uint64_t cx_torrentGetBytesLeftToAllocate(const cx_torrent* tor) {
    uint64_t left = 0;
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
        const cx_file* f = &tor->info.files[i];
        if (f->dnd)
            continue;
        left += f->length;
        char* path = cx_torrentFindFile(tor, i);
        struct stat st;
        if (path != nullptr && lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= f->length)
            left -= static_cast<uint64_t>(st.st_size);
        cx_free(path);
    }
    return left;
}
