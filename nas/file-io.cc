/*
 * Wraps the POSIX calls for reading a whole file, writing a whole buffer and creating a folder
 * path. Each function returns 0 or a negative errno, and none keeps state between calls.
 */
#include "nas/file-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int Nas_Read_File(const char* path, size_t max_len, std::string& out) {
    out.clear();
    if (path == nullptr)
        return -EINVAL;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Room for the whole file at once, so that the text is not copied as it grows; a file that
    // grows meanwhile is still read to its end.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min(static_cast<size_t>(st.st_size), max_len) + 1);
    int rc = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = -errno;
            break;
        }
        if (n == 0)
            break;
        // The test comes before the append, so out never exceeds max_len; exactly max_len bytes
        // pass. After a failure out keeps what was read so far.
        if (out.size() + static_cast<size_t>(n) > max_len) {
            rc = -EFBIG;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return rc;
}

int Nas_Write_All(int fd, const void* data, size_t len) {
    const char* next = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, next, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
        next += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int Nas_Make_Folders(const char* path, unsigned int mode) {
    if (path == nullptr || *path == '\0')
        return -EINVAL;
    const std::string folder(path);
    size_t end = 0;
    do {
        // For "/a/b" the steps are "/a", then "/a/b". mkdir also gives EEXIST when a plain file
        // has the name, so the stat below decides whether path is a folder.
        end = folder.find('/', end + 1);
        const std::string partial = folder.substr(0, end);
        if (!partial.empty() && mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return -errno;
    } while (end != std::string::npos);
    struct stat st {};
    if (stat(path, &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}
