#include "nas/lock.h"

#include "nas/file-io.h"
#include "nas/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr const char* kLockFolder = "/var/lock/nas";
// A lock file name longer than this is shortened and made unique by a hash of the whole.
constexpr size_t kMaxLockName = 200;

// The absolute form of path with "." and ".." and repeated slashes folded, so that two
// spellings of one file share a lock. The folder is resolved through links where it exists.
std::string Canonical_Path(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) != nullptr)
        folder = resolved;
    std::string out;
    size_t start = 0;
    const std::string whole = folder + "/" + name;
    while (start <= whole.size()) {
        size_t end = whole.find('/', start);
        if (end == std::string::npos)
            end = whole.size();
        const std::string part = whole.substr(start, end - start);
        if (part == "..") {
            const size_t up = out.rfind('/');
            out.erase(up == std::string::npos ? 0 : up);
        } else if (!part.empty() && part != ".") {
            out += "/" + part;
        }
        start = end + 1;
    }
    return out.empty() ? "/" : out;
}

// A lock file name for path: bare names stand as they are; absolute paths are escaped into
// one component ('%' and '/' become "%25" and "%2F").
int Lock_File_Name(const char* path, std::string& out) {
    const std::string given(path);
    if (given.empty())
        return -EINVAL;
    if (given.find('/') == std::string::npos) {
        if (given == "." || given == "..")
            return -EINVAL;
        out = given;
    } else {
        if (given.front() != '/')
            return -EINVAL;
        out.clear();
        for (char c : Canonical_Path(Nas_Path(given))) {
            if (c == '%')
                out += "%25";
            else if (c == '/')
                out += "%2F";
            else
                out += c;
        }
    }
    if (out.size() > kMaxLockName) {
        // FNV-1a: stable across programs and builds, unlike std::hash.
        unsigned long long h = 14695981039346656037ull;
        for (unsigned char c : out)
            h = (h ^ c) * 1099511628211ull;
        char hash[24];
        snprintf(hash, sizeof hash, "-%016llx", h);
        out = out.substr(out.size() - (kMaxLockName - 17)) + hash;
    }
    return 0;
}

int Open_Lock_File(const std::string& lock_path) {
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
        // Another user's processes must be able to open it too, whatever our umask.
        (void)fchmod(fd, 0666);
        return fd;
    }
    if (errno == EACCES)
        fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return fd >= 0 ? fd : -errno;
}

}  // namespace

int Get_File_Lock(const char* path, int wait_ms, int* fd) {
    if (path == nullptr || fd == nullptr)
        return -EINVAL;
    *fd = -1;
    std::string name;
    int rc = Lock_File_Name(path, name);
    if (rc != 0)
        return rc;
    const std::string folder = Nas_Path(kLockFolder);
    int lock_fd = Open_Lock_File(folder + "/" + name);
    if (lock_fd == -ENOENT) {
        rc = Nas_Make_Folders(folder.c_str(), 0755);
        if (rc != 0)
            return rc;
        // Every user's processes create lock files here, as in /tmp.
        (void)chmod(folder.c_str(), 01777);
        lock_fd = Open_Lock_File(folder + "/" + name);
    }
    if (lock_fd < 0)
        return lock_fd;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    // Polling in short steps keeps the wait bounded and still hands the lock over within a few
    // milliseconds of its release.
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            *fd = lock_fd;
            return 0;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            rc = -errno;
            close(lock_fd);
            return rc;
        }
        const Clock::time_point now = Clock::now();
        if (wait_ms >= 0 && now >= deadline)
            break;
        auto pause = step;
        if (wait_ms >= 0)
            pause = std::min(pause,
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                 std::chrono::milliseconds(1));
        std::this_thread::sleep_for(pause);
        step = std::min(step * 2, std::chrono::milliseconds(10));
    }
    close(lock_fd);
    return -ENOLCK;
}

int Release_File_Lock(int fd) {
    if (fd < 0)
        return -EINVAL;
    (void)flock(fd, LOCK_UN);
    close(fd);
    return 0;
}
