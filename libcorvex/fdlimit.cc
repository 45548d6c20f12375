/*
 * Keeps a fixed table of open torrent files for a session, opens and creates files below a data
 * folder, and counts peer sockets. A checkout searches the table by key, otherwise takes a closed
 * or the least recently used slot, and fills it by walking from the data folder down through
 * folder descriptors. Table and socket count share one record, made on first need by a checkout, a
 * socket creation or an accept, and freed by cx_fdClose. It is changed without a lock, so calls
 * for one session must not overlap. Errors mostly travel in errno, which is why cleanup and
 * logging steps save and restore it.
 */
#include "libcorvex/fdlimit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "libcorvex/log.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

namespace {

// The process umask still applies to files and folders made with openat and mkdirat: under umask
// 022 they come out as 0755.
constexpr mode_t kCreateMode = 0777;
constexpr rlim_t kOpenFileLimit = 1024;
constexpr size_t kZeroBlock = 4096;

}  // namespace

// One slot of the open-file cache.
struct cx_cached_file {
    // True for a descriptor opened read-write; only such slots are synced, and only they can serve
    // a writable request.
    bool is_writable;
    int fd;  // -1 when the slot is closed
    // The three key fields count only while fd is open. Closing a slot leaves the old values in
    // place.
    int torrent_id;
    uint32_t index_num;
    cx_fd_index_type index_type;
    time_t used_at;
    // Order of checkouts, so that files used within one second still leave oldest first.
    uint64_t use_seq;
};

struct cx_fdInfo {
    // Sockets from cx_fdSocketCreate and cx_fdSocketAccept not yet closed through
    // cx_fdSocketClose; cached files do not count here.
    int peerCount;
    cx_cached_file fileset[FILE_CACHE_SIZE];
    // The last number handed out; touch raises it first, so a new number is larger than those in
    // the slots.
    uint64_t next_seq;
};

namespace {

// Keeps errno across a call whose failure does not matter.
struct ErrnoKeeper {
    // Read at construction, so the keeper must be declared before the call it shields.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// Sets the soft limit to kOpenFileLimit or the hard limit, whichever is lower: a soft 256 with a
// hard 4096 becomes 1024, with a hard 512 it becomes 512. On failure the process keeps the limit
// it has.
void raiseOpenFileLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t old = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max < kOpenFileLimit ? limit.rlim_max : kOpenFileLimit;
    if (limit.rlim_cur != old && setrlimit(RLIMIT_NOFILE, &limit) == 0)
        cx_inf("Changed open file limit from %d to %d", static_cast<int>(old),
               static_cast<int>(limit.rlim_cur));
}

cx_fdInfo* fdInfoOf(cx_session* session) {
    if (session->fdInfo == nullptr) {
        auto* info = cx_new0(cx_fdInfo, 1);
        if (info == nullptr)
            return nullptr;
        // Descriptor 0 is a valid one, so a slot must hold -1 to count as closed. This happens
        // before the session gets the record.
        for (auto& slot : info->fileset)
            slot.fd = -1;
        session->fdInfo = info;
        raiseOpenFileLimit();
    }
    return session->fdInfo;
}

bool isOpen(const cx_cached_file& slot) {
    return slot.fd >= 0;
}

// The open test guards against a closed slot that still carries the key of its last file.
bool matches(const cx_cached_file& slot, int torrent_id, uint32_t i, cx_fd_index_type it) {
    return isOpen(slot) && slot.torrent_id == torrent_id && slot.index_num == i &&
           slot.index_type == it;
}

// Does not create the record, so a lookup before the first checkout just finds nothing. At most
// one open slot has a given key, because a checkout searches here before it takes another slot.
cx_cached_file* findOpen(cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it) {
    cx_fdInfo* info = session->fdInfo;
    if (info == nullptr)
        return nullptr;
    for (auto& slot : info->fileset)
        if (matches(slot, torrent_id, i, it))
            return &slot;
    return nullptr;
}

void closeSlot(cx_cached_file* slot) {
    if (!isOpen(*slot))
        return;
    // The sync comes first because cx_close_file then asks the kernel to drop the file's cached
    // pages, and pages not yet written to disk cannot be dropped.
    if (slot->is_writable)
        cx_fsync(slot->fd);
    cx_close_file(slot->fd);
    // The kernel may give the same number to the next file opened, so the slot must forget it.
    slot->fd = -1;
}

void touch(cx_fdInfo* info, cx_cached_file* slot) {
    slot->used_at = cx_time();
    slot->use_seq = ++info->next_seq;
}

// The second decides, the checkout number breaks ties: (100, seq 7) is earlier than (100, seq 9),
// and (99, seq 12) is earlier than both.
bool usedEarlier(const cx_cached_file& a, const cx_cached_file& b) {
    return a.used_at != b.used_at ? a.used_at < b.used_at : a.use_seq < b.use_seq;
}

// The first closed slot, else the least recently used one, closed.
cx_cached_file* freeSlot(cx_fdInfo* info) {
    cx_cached_file* oldest = nullptr;
    for (auto& slot : info->fileset) {
        // Ends the scan at once, so no file is evicted while a slot is free.
        if (!isOpen(slot))
            return &slot;
        if (oldest == nullptr || usedEarlier(slot, *oldest))
            oldest = &slot;
    }
    // Reached only with all slots open, so oldest is set. A descriptor handed out earlier for the
    // evicted file is invalid from here on; callers must not hold one across a checkout of another
    // file.
    closeSlot(oldest);
    return oldest;
}

// ---- walking below a data folder --------------------------------------------------------------

const char kMarkAttribute[] = "user.corvex.torrent";

// A descriptor closed when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    // Two copies would close the same number twice, the second time perhaps hitting an unrelated
    // file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            // Callers set errno and then return through this destructor, so close must not
            // overwrite it.
            ErrnoKeeper keep;
            close(fd);
        }
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Works on the open descriptor, not a path, so the owner changes on the very object that was
// opened. Failure, as when the process lacks the privilege, is only logged.
void giveToAdmin(int fd, const char* what) {
    ErrnoKeeper keep;
    if (fchown(fd, ID_USER_ADMIN, ID_GROUP_USERS) != 0)
        cx_deep("fdlimit", "fchown '%s' failed", what);
}

int openatRetrying(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = openat(dirfd, name, flags | O_CLOEXEC, kCreateMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The components of a relative path; false when it is absolute or one is empty, "." or "..".
bool splitComponents(const char* subpath, std::vector<std::string>* parts) {
    if (subpath == nullptr || *subpath == '\0' || *subpath == '/')
        return false;
    // strchrnul stops at a slash or at the final zero: "a/b" gives "a" and "b", while "a//b" and
    // "a/" fail on an empty part.
    for (const char* p = subpath;;) {
        const char* end = strchrnul(p, '/');
        std::string part(p, static_cast<size_t>(end - p));
        if (part.empty() || part == "." || part == "..")
            return false;
        parts->push_back(std::move(part));
        if (*end == '\0')
            return true;
        p = end + 1;
    }
}

// The data folder itself, through links if the NAS put any there; when create is set and it is
// missing, it is made and what was made is given to the admin user.
int openBase(const char* base, bool create) {
    // No O_NOFOLLOW, unlike in openFolderAt: links are accepted up to and including the base.
    const int flags = O_RDONLY | O_DIRECTORY;
    int fd = openatRetrying(AT_FDCWD, base, flags);
    if (fd >= 0 || errno != ENOENT || !create)
        return fd;
    std::vector<std::string> missing;
    // The missing levels are noted before cx_mkdirp makes them, since afterwards they look like
    // the rest. With only "/v" present, "/v/a/b" notes "/v/a/b" and "/v/a", and "/v" keeps its
    // owner.
    for (std::string d = base; !d.empty() && d != "/" && !cx_fileExists(d.c_str(), nullptr);) {
        missing.push_back(d);
        const size_t cut = d.find_last_of('/');
        d.resize(cut == std::string::npos ? 0 : cut);
    }
    if (cx_mkdirp(base, kCreateMode) != 0) {
        const int err = errno;
        cx_err("Couldn't create \"%1$s\": %2$s", base, cx_strerror(err));
        errno = err;
        return -1;
    }
    for (const std::string& d : missing) {
        ErrnoKeeper keep;
        if (lchown(d.c_str(), ID_USER_ADMIN, ID_GROUP_USERS) != 0)
            cx_deep("fdlimit", "lchown '%s' failed", d.c_str());
    }
    return openatRetrying(AT_FDCWD, base, flags);
}

// Tells a link in the way (ELOOP) from other failures to open name in dirfd.
int failureAt(int dirfd, const char* name) {
    // Saved first because fstatat may overwrite it. The look at the entry is needed since opening
    // a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR instead of ELOOP.
    const int err = errno;
    struct stat sb;
    if (fstatat(dirfd, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode))
        return ELOOP;
    return err;
}

// The folder name inside dirfd, without following a link; made (and given to the admin user)
// when missing and create is set.
int openFolderAt(int dirfd, const char* name, bool create, const std::string& shown) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int fd = openatRetrying(dirfd, name, flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (mkdirat(dirfd, name, kCreateMode) == 0) {
            fd = openatRetrying(dirfd, name, flags);
            if (fd >= 0)
                giveToAdmin(fd, shown.c_str());
        } else if (errno == EEXIST) {
            // Someone else made the folder between the two calls; it is used, but its owner stays
            // as it is.
            fd = openatRetrying(dirfd, name, flags);
        }
    }
    if (fd < 0) {
        const int err = failureAt(dirfd, name);
        // Without create the caller is only looking, and a missing folder is no reason for an
        // error message.
        if (create)
            cx_err("Couldn't create \"%1$s\": %2$s", shown.c_str(), cx_strerror(err));
        errno = err;
    }
    return fd;
}

bool writeZeros(int fd, uint64_t length) {
    static const char zeros[kZeroBlock] = {};
    for (uint64_t done = 0; done < length;) {
        // Whole blocks, then the rest: 10000 bytes go out as 4096, 4096 and 1808. A short write
        // counts as failure, as on a full disk.
        const size_t n =
            length - done < kZeroBlock ? static_cast<size_t>(length - done) : kZeroBlock;
        const ssize_t w = pwrite(fd, zeros, n, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w != static_cast<ssize_t>(n))
            return false;
        done += n;
    }
    return true;
}

bool preallocateFull(int fd, uint64_t length) {
    const auto len = static_cast<off_t>(length);
    // Goes from cheapest to slowest: the file system's own reservation, the library's version,
    // then real zeros. posix_fallocate returns its error number directly, so 0 is success for it
    // too. A length of 0, which fallocate refuses, still ends in success.
    return fallocate(fd, 0, 0, len) == 0 || posix_fallocate(fd, 0, len) == 0 ||
           writeZeros(fd, length);
}

// The file takes its length at once, holding no blocks: space is taken as data is written. A
// fallocate here would reserve (on tmpfs: zero) the whole file on the event thread at the
// first write of a download.
bool preallocateSparse(int fd, uint64_t length) {
    return ftruncate(fd, static_cast<off_t>(length)) == 0;
}

// Whether a torrent of mark may write into a file that was there when it was opened: only into
// one it made itself. On a file system that keeps no marks there is no telling, and the file is
// taken as before.
bool mayWriteInto(int fd, const char* mark) {
    if (mark == nullptr || cx_fileHasMark(fd, mark))
        return true;
    // A size query only, with no value read. Success means another mark is there and ENODATA means
    // none; both refuse the file. Only an error saying that attributes are unsupported lets it
    // through.
    return fgetxattr(fd, kMarkAttribute, nullptr, 0) < 0 && (errno == ENOTSUP || errno == ENOSYS);
}

// Opens the file into the slot; 0, or the errno with the slot closed.
int openSlot(cx_cached_file* slot, const char* base, const char* subpath, bool writable,
             cx_preallocation_mode allocation, uint64_t file_size, const char* mark) {
    // For messages only; the open below takes base and subpath apart, because links are allowed in
    // the first and refused in the second.
    const std::string filename = std::string(base) + "/" + subpath;
    bool created = false;
    const int fd = cx_openBelow(base, subpath, writable ? O_RDWR | O_CREAT : O_RDONLY, &created);
    if (fd < 0) {
        const int err = errno;
        cx_err("Couldn't open \"%1$s\": %2$s", filename.c_str(), cx_strerror(err));
        return err;
    }
    // Applies to writing only; a read-only open takes a file whoever made it.
    if (writable && !created && !mayWriteInto(fd, mark)) {
        cx_err("Couldn't open \"%1$s\": %2$s", filename.c_str(),
               "it was there before and this torrent did not write it");
        close(fd);
        return EEXIST;
    }
    // Marking and sizing are limited to a file made by this call, so an existing one keeps its
    // length and content. Failure of either does not fail the open.
    if (created) {
        if (mark != nullptr && !cx_fileSetMark(fd, mark))
            cx_deep("fdlimit", "no mark on '%s': %s", filename.c_str(), cx_strerror(errno));
        if (allocation == CX_PREALLOCATE_FULL && preallocateFull(fd, file_size))
            cx_dbg("Preallocated file \"%s\"", filename.c_str());
        else if (allocation == CX_PREALLOCATE_SPARSE)
            preallocateSparse(fd, file_size);
    }
    cx_set_file_for_single_pass(fd);
    // The slot is filled only after the last step that can fail, so an error leaves it closed. The
    // key is set by cx_fdFileCheckout.
    slot->fd = fd;
    slot->is_writable = writable;
    cx_deep("fdlimit", "opened '%s' writable %c", filename.c_str(), writable ? 'y' : 'n');
    return 0;
}

// O_NOFOLLOW covers the last component only; folders on the way in filename may still be links.
int openRetrying(const char* filename, int flags) {
    return openatRetrying(AT_FDCWD, filename, flags | O_NOFOLLOW);
}

}  // namespace

int cx_open_file_for_writing(const char* filename) {
    const int fd = openRetrying(filename, O_WRONLY | O_CREAT);
    // Ignores -1 and keeps errno, so a failed open reaches the caller unchanged.
    cx_set_file_for_single_pass(fd);
    return fd;
}

int cx_open_file_for_scanning(const char* filename) {
    const int fd = openRetrying(filename, O_RDONLY);
    cx_set_file_for_single_pass(fd);
    return fd;
}

void cx_close_file(int fd) {
    if (fd < 0)
        return;
    {
        ErrnoKeeper keep;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    close(fd);
}

void cx_set_file_for_single_pass(int fd) {
    if (fd < 0)
        return;
    ErrnoKeeper keep;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Failure comes back as a positive error number, not as -1 with errno.
int cx_prefetch(int fd, off_t offset, size_t count) {
    return posix_fadvise(fd, offset, static_cast<off_t>(count), POSIX_FADV_WILLNEED);
}

// Leaves the descriptor's file position alone, so users of one cached descriptor need not seek.
// Short counts and EINTR are left to the caller, as in cx_pwrite.
ssize_t cx_pread(int fd, void* buf, size_t count, off_t offset) {
    return pread(fd, buf, count, offset);
}

ssize_t cx_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return pwrite(fd, buf, count, offset);
}

int cx_fsync(int fd) {
    return fsync(fd);
}

int cx_openParentBelow(const char* base, const char* subpath, bool create,
                       const char** setme_leaf) {
    std::vector<std::string> parts;
    // The whole subpath is checked before anything is opened or made, so a bad one leaves no
    // folders behind.
    if (base == nullptr || !splitComponents(subpath, &parts)) {
        errno = EINVAL;
        return -1;
    }
    Descriptor dir(openBase(base, create));
    std::string shown = base;
    // Stops before the last component: "a/b/c" opens a, then b, and leaves "c" as the leaf. For
    // plain "c" the loop does not run and the base itself is returned.
    for (size_t i = 0; i + 1 < parts.size() && dir.fd >= 0; ++i) {
        shown += "/" + parts[i];
        Descriptor next(openFolderAt(dir.fd, parts[i].c_str(), create, shown));
        // dir takes the new folder and next closes its parent at the end of the round. A failed
        // open puts -1 into dir, which ends the loop with errno kept.
        std::swap(dir.fd, next.fd);
    }
    if (dir.fd >= 0 && setme_leaf != nullptr) {
        // Points into subpath itself, so the leaf lives only as long as the caller's string.
        const char* slash = strrchr(subpath, '/');
        *setme_leaf = slash != nullptr ? slash + 1 : subpath;
    }
    return dir.release();
}

int cx_openBelow(const char* base, const char* subpath, int flags, bool* setme_created) {
    const bool create = (flags & O_CREAT) != 0;
    const char* leaf = nullptr;
    Descriptor dir(cx_openParentBelow(base, subpath, create, &leaf));
    if (dir.fd < 0)
        return -1;
    // Non-blocking until it is known to be a regular file: a FIFO would hang the open.
    const int common = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK;
    bool created = false;
    int fd = -1;
    if (create) {
        // O_EXCL makes the kernel decide who created the file; a separate existence check could be
        // outrun by another process.
        fd = openatRetrying(dir.fd, leaf, common | O_CREAT | O_EXCL);
        created = fd >= 0;
    }
    // After EEXIST the file is opened as it stands. Other creation errors are final and go to
    // failureAt.
    if (fd < 0 && (!create || errno == EEXIST))
        fd = openatRetrying(dir.fd, leaf, common);
    if (fd < 0) {
        errno = failureAt(dir.fd, leaf);
        return -1;
    }
    Descriptor file(fd);
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        return -1;
    if (!S_ISREG(sb.st_mode)) {
        errno = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // The flag was needed only for the open; the caller gets a descriptor in ordinary blocking
    // mode.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return -1;
    if (created)
        giveToAdmin(fd, leaf);
    // Written only on success, so the caller should preset it.
    if (setme_created != nullptr)
        *setme_created = created;
    return file.release();
}

bool cx_statBelow(const char* base, const char* subpath, struct stat* setme) {
    const char* leaf = nullptr;
    Descriptor dir(cx_openParentBelow(base, subpath, false, &leaf));
    struct stat sb;
    if (dir.fd < 0 || fstatat(dir.fd, leaf, &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // fstatat described the link itself rather than its target, so a link at the last place is
    // refused here.
    if (S_ISLNK(sb.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (setme != nullptr)
        *setme = sb;
    return true;
}

bool cx_fileHasMark(int fd, const char* mark) {
    char value[256];
    // A stored value longer than the buffer fails with ERANGE and counts as no match. The value
    // has no final zero, hence the length test before memcmp: "abc" does not match "ab".
    const ssize_t n = fgetxattr(fd, kMarkAttribute, value, sizeof(value));
    return mark != nullptr && n >= 0 && static_cast<size_t>(n) == strlen(mark) &&
           memcmp(value, mark, static_cast<size_t>(n)) == 0;
}

bool cx_fileSetMark(int fd, const char* mark) {
    return fsetxattr(fd, kMarkAttribute, mark, strlen(mark), 0) == 0;
}

int cx_fdFileCheckout(cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it,
                      const char* base, const char* subpath, bool writable,
                      cx_preallocation_mode allocation, uint64_t file_size, const char* mark) {
    cx_fdInfo* info = fdInfoOf(session);
    if (info == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    cx_cached_file* slot = findOpen(session, torrent_id, i, it);
    // Only an upgrade from read-only closes the slot; a read-write descriptor also serves
    // read-only requests. The pointer stays set, so no other file is evicted.
    if (slot != nullptr && writable && !slot->is_writable)
        closeSlot(slot);  // reopened read-write in the same slot below
    if (slot == nullptr)
        slot = freeSlot(info);
    if (!isOpen(*slot)) {
        // The path, allocation, size and mark matter only here; on a cache hit they do not affect
        // the file.
        const int err = openSlot(slot, base, subpath, writable, allocation, file_size, mark);
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    cx_deep("fdlimit", "checking out '%s/%s'", base, subpath);
    slot->torrent_id = torrent_id;
    slot->index_num = i;
    slot->index_type = it;
    touch(info, slot);
    return slot->fd;
}

int cx_fdFileGetCached(cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it,
                       bool writable) {
    cx_cached_file* slot = findOpen(session, torrent_id, i, it);
    if (slot == nullptr || (writable && !slot->is_writable))
        return -1;
    touch(session->fdInfo, slot);
    return slot->fd;
}

// Does not refresh the slot's age, so asking for the time does not save a file from eviction. On
// false, *mtime is untouched.
bool cx_fdFileGetCachedMTime(cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it,
                             time_t* mtime) {
    const cx_cached_file* slot = findOpen(session, torrent_id, i, it);
    struct stat sb;
    if (slot == nullptr || fstat(slot->fd, &sb) != 0)
        return false;
    *mtime = sb.st_mtime;
    return true;
}

void cx_fdFileClose(cx_session* session, int torrent_id, uint32_t i, cx_fd_index_type it) {
    cx_cached_file* slot = findOpen(session, torrent_id, i, it);
    if (slot != nullptr)
        closeSlot(slot);
}

void cx_fdTorrentClose(cx_session* session, int torrent_id) {
    cx_fdInfo* info = session->fdInfo;
    if (info == nullptr)
        return;
    for (auto& slot : info->fileset)
        if (isOpen(slot) && slot.torrent_id == torrent_id)
            closeSlot(&slot);
}

int cx_fdTorrentSync(cx_session* session, int torrent_id) {
    cx_fdInfo* info = session->fdInfo;
    if (info == nullptr)
        return 0;
    int firstErr = 0;
    // The sync stands before the firstErr test, so the remaining slots are still synced after one
    // fails.
    for (auto& slot : info->fileset)
        if (isOpen(slot) && slot.torrent_id == torrent_id && slot.is_writable &&
            cx_fsync(slot.fd) != 0 && firstErr == 0)
            firstErr = errno;
    return firstErr;
}

void cx_fdClose(cx_session* session) {
    cx_fdInfo* info = session->fdInfo;
    if (info == nullptr)
        return;
    for (auto& slot : info->fileset)
        closeSlot(&slot);
    // The peer count goes with the record; cx_fdSocketClose still works afterwards, without
    // counting.
    cx_free(info);
    session->fdInfo = nullptr;
}

int cx_fdSocketCreate(cx_session* session, int domain, int type) {
    cx_fdInfo* info = fdInfoOf(session);
    if (info == nullptr || info->peerCount >= session->peerLimit)
        return -1;
    const int s = socket(domain, type | SOCK_CLOEXEC, 0);
    if (s < 0) {
        // Expected on a host without that address family, such as one with IPv6 off, so it is not
        // logged.
        if (errno != EAFNOSUPPORT)
            cx_err("Couldn't create socket: %s", cx_strerror(errno));
        return -1;
    }
    ++info->peerCount;
    // Shared by all sessions of the process, so the sizes are logged at most once.
    static std::atomic<bool> buffersLogged{false};
    if (!buffersLogged.exchange(true) && cx_msgLoggingIsActive(CX_MSG_DBG)) {
        int size = 0;
        socklen_t len = sizeof(size);
        if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0)
            cx_dbg("SO_SNDBUF size is %d", size);
        len = sizeof(size);
        if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0)
            cx_dbg("SO_RCVBUF size is %d", size);
    }
    return s;
}

int cx_fdSocketAccept(cx_session* session, int sockfd, cx_address* addr, cx_port* port) {
    cx_fdInfo* info = fdInfoOf(session);
    sockaddr_storage sock{};
    socklen_t len = sizeof(sock);
    int fd;
    do {
        fd = accept4(sockfd, reinterpret_cast<sockaddr*>(&sock), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // The limit is checked after accepting, so a surplus connection is closed rather than left
    // waiting in the listen queue. The address is converted only when there is room.
    if (info == nullptr || info->peerCount >= session->peerLimit ||
        !cx_address_from_sockaddr_storage(addr, port, &sock)) {
        cx_netCloseSocket(fd);
        return -1;
    }
    ++info->peerCount;
    return fd;
}

void cx_fdSocketClose(cx_session* session, int fd) {
    if (fd < 0)
        return;
    cx_netCloseSocket(fd);
    cx_fdInfo* info = session->fdInfo;
    if (info != nullptr && info->peerCount > 0)
        --info->peerCount;
}

int cx_fdGetPeerCount(const cx_session* session) {
    return session->fdInfo != nullptr ? session->fdInfo->peerCount : 0;
}
