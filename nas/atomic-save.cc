#include "nas/atomic-save.h"

#include "nas/file-io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Temporary files are ".<name>.nas-save-XXXXXX" beside the file they replace.
constexpr const char* kTempMarker = ".nas-save-";

int Sync_Folder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int rc = fsync(fd) == 0 ? 0 : -errno;
    close(fd);
    return rc;
}

// Gives the new file the old one's mode and owner. A new file gets 0644, and so does one that
// replaces a link or anything but a plain file: a link's target lends the file nothing.
void Carry_Over_Attributes(int fd, const char* path) {
    struct stat old {};
    if (lstat(path, &old) != 0 || !S_ISREG(old.st_mode)) {
        (void)fchmod(fd, 0644);
        return;
    }
    (void)fchmod(fd, old.st_mode & 07777);
    if (geteuid() == 0)
        (void)fchown(fd, old.st_uid, old.st_gid);
}

// The save itself: mode, when given, is the new file's whatever stood at path before.
int Save_Atomic(const char* path, const void* data, size_t len, const mode_t* mode) {
    if (path == nullptr || *path == '\0' || (data == nullptr && len > 0))
        return -EINVAL;
    const std::string full(path);
    const size_t slash = full.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name.empty())
        return -EISDIR;
    std::string temp = folder + "/." + name.substr(0, 200) + kTempMarker + "XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int rc = 0;
    if (mode == nullptr)
        Carry_Over_Attributes(fd, path);
    else if (fchmod(fd, *mode) != 0)
        rc = -errno;
    if (rc == 0)
        rc = Nas_Write_All(fd, data, len);
    if (rc == 0 && fsync(fd) != 0)
        rc = -errno;
    if (close(fd) != 0 && rc == 0)
        rc = -errno;
    if (rc == 0 && rename(temp.c_str(), path) != 0)
        rc = -errno;
    if (rc != 0) {
        unlink(temp.c_str());
        return rc;
    }
    return Sync_Folder(folder);
}

}  // namespace

int Nas_Save_File_Atomic(const char* path, const void* data, size_t len) {
    return Save_Atomic(path, data, len, nullptr);
}

int Nas_Save_File_Atomic_Mode(const char* path, const void* data, size_t len, mode_t mode) {
    return Save_Atomic(path, data, len, &mode);
}

int Nas_Remove_Stray_Temp_Files(const char* folder) {
    if (folder == nullptr)
        return -EINVAL;
    DIR* dir = opendir(folder);
    if (dir == nullptr)
        return -errno;
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name(entry->d_name);
        const size_t marker = name.rfind(kTempMarker);
        if (name.empty() || name[0] != '.' || marker == std::string::npos ||
            name.size() != marker + strlen(kTempMarker) + 6)
            continue;
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}
