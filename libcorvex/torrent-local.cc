#include "libcorvex/torrent-local.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libcorvex/cache.h"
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
        const std::string path = std::string(t.dir) + "/" + *t.name;
        time_t when = 0;
        if (!cx_fileExists(path.c_str(), &when))
            continue;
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

bool sameFile(const std::string& a, const std::string& b) {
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

// Moves a file: a rename, or across file systems a copy to a hidden temporary name beside the
// target, synced and renamed over it before the source goes. 0 or an errno.
int moveOneFile(const std::string& from, const std::string& to,
                const std::function<void(double)>& progress) {
    const std::string folder = std::filesystem::path(to).parent_path().string();
    if (cx_mkdirp(folder.c_str(), 0777) != 0)
        return errno;
    if (rename(from.c_str(), to.c_str()) == 0)
        return 0;
    if (errno != EXDEV)
        return errno;
    struct stat st;
    if (stat(from.c_str(), &st) != 0)
        return errno;
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    std::string tmp = folder + "/." + std::filesystem::path(to).filename().string() + ".XXXXXX";
    const int out = mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        close(in);
        return err;
    }
    double done = 0;
    int err = copyBytes(in, out, &done, progress);
    if (err == 0 && fchmod(out, st.st_mode & 07777) != 0)
        err = errno;
    if (err == 0 && fsync(out) != 0)
        err = errno;
    close(in);
    if (close(out) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), to.c_str()) != 0)
        err = errno;
    if (err == 0)
        err = cx_syncFolder(folder.c_str());
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    if (unlink(from.c_str()) != 0)
        cx_ndbg("fdlimit", "Couldn't remove \"%s\": %s", from.c_str(), cx_strerror(errno));
    return 0;
}

// ---- deletion ------------------------------------------------------------------------------

bool isJunk(const std::string& name) {
    return name == ".DS_Store" || name == "desktop.ini" || name == "Thumbs.db";
}

// Removes junk files and empty folders below and including dir; folders with other files stay.
void removeEmptyFolders(const std::string& dir, int (*fileFunc)(const char*)) {
    std::error_code ec;
    std::vector<std::string> junk;
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_directory(ec) && !e.is_symlink(ec))
            folders.push_back(e.path().string());
        else if (isJunk(e.path().filename().string()))
            junk.push_back(e.path().string());
    }
    for (const std::string& f : folders)
        removeEmptyFolders(f, fileFunc);
    for (const std::string& j : junk)
        fileFunc(j.c_str());
    rmdir(dir.c_str());  // only when empty
}

int systemRemove(const char* path) {
    return remove(path) == 0 ? 0 : errno;
}

// The torrent name as one path component: no "/", not "." or "..", never empty, cut to fit.
std::string safeComponent(const char* name) {
    std::string out = name != nullptr ? name : "";
    for (char& c : out)
        if (c == '/')
            c = '_';
    if (out.empty() || out == "." || out == "..")
        out = "torrent";
    if (out.size() > 200)
        out.resize(200);
    return out;
}

void deleteData(cx_torrent* tor, const char* dir, int (*fileFunc)(const char*)) {
    if (!cx_torrentHasMetadata(tor) || dir == nullptr)
        return;
    if (fileFunc == nullptr)
        fileFunc = systemRemove;
    std::string tmp = std::string(dir) + "/" + safeComponent(tor->info.name) + "__XXXXXX";
    if (mkdtemp(tmp.data()) == nullptr) {
        cx_nerr(torName(tor), "Couldn't create \"%s\": %s", tmp.c_str(), cx_strerror(errno));
        return;
    }
    std::vector<std::string> moved;
    std::vector<std::string> tops;
    for (cx_file_index_t i = 0; i < tor->info.fileCount; ++i) {
        const std::string name = tor->info.files[i].name;
        const std::string target = tmp + "/" + name;
        for (const std::string& n : {name, name + ".part"}) {
            const std::string path = std::string(dir) + "/" + n;
            if (!cx_fileExists(path.c_str(), nullptr))
                continue;
            cx_mkdirp(std::filesystem::path(target).parent_path().c_str(), 0777);
            if (rename(path.c_str(), target.c_str()) == 0)
                moved.push_back(target);
            break;
        }
        const size_t slash = name.find('/');
        if (slash != std::string::npos)
            tops.push_back(std::string(dir) + "/" + name.substr(0, slash));
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp, ec))
        fileFunc(e.path().c_str());
    for (const std::string& m : moved) {
        for (std::filesystem::path p = m; p.string().size() > tmp.size(); p = p.parent_path())
            if (std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
                fileFunc(p.c_str());
    }
    std::sort(tops.begin(), tops.end());
    tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
    for (const std::string& t : tops)
        removeEmptyFolders(t, fileFunc);
    rmdir(tmp.c_str());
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
    std::vector<std::pair<std::string, std::string>> moves;  // from, to
    std::vector<uint64_t> lengths;
    uint64_t totalSize;
    int err = 0;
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
    cx_torrentLock(tor);
    if (r->err == 0) {
        if (r->move)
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
    cx_torrentUnlock(tor);
    setState(r.get(), r->err == 0 ? CX_LOC_DONE : CX_LOC_ERROR);
}

void relocationThread(void* vr) {
    auto* r = static_cast<Relocation*>(vr);
    uint64_t handled = 0;
    for (size_t i = 0; i < r->moves.size() && r->err == 0; ++i) {
        const auto& [from, to] = r->moves[i];
        if (!from.empty()) {
            cx_ninf(nullptr, "moving \"%s\" to \"%s\"", from.c_str(), to.c_str());
            r->err = moveOneFile(from, to, [&](double done) {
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
    const char* current = tor->currentDir != nullptr ? tor->currentDir : "";
    cx_ndbg(torName(tor), "Moving \"%s\" location from currentDir \"%s\" to \"%s\"", torName(tor),
            current, r->location.c_str());
    cx_mkdirp(r->location.c_str(), 0777);
    r->oldDir = current;
    r->totalSize = tor->info.totalSize;
    cx_torrentLock(tor);
    tor->isRelocating = true;
    cx_torrentUnlock(tor);
    if (!sameFile(r->location, current)) {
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
                const std::string from = std::string(base) + "/" + sub;
                const std::string to = r->location + "/" + sub;
                cx_ndbg(torName(tor), "Found file #%d: %s", static_cast<int>(i), from.c_str());
                if (r->move && !sameFile(from, to))
                    move = {from, to};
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

void cx_torrentSetDownloadDir(cx_torrent* tor, const char* path) {
    if (!cx_isTorrent(tor))
        return;
    cx_torrentLock(tor);
    if (path == nullptr || tor->downloadDir == nullptr || strcmp(path, tor->downloadDir) != 0) {
        cx_free(tor->downloadDir);
        tor->downloadDir = cx_strdup(path);
        cx_torrentSetDirty(tor);
    }
    refreshCurrentDir(tor);
    cx_torrentUnlock(tor);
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
        if (path != nullptr && stat(path, &st) == 0)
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
        if (path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) <= f->length)
            left -= static_cast<uint64_t>(st.st_size);
        cx_free(path);
    }
    return left;
}
