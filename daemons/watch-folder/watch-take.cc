#include "daemons/watch-folder/watch-take.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "daemons/watch-folder/watch-log.h"
#include "nas/process.h"
#include "nas/user.h"
#include "task-library/benc-ptr.h"
#include "task-library/torrent-input.h"

namespace {

bool Same_File(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file as it lies in the folder, not followed if it is a link: false when it is not a
// regular file of its own (a link, a folder, a device, a second name of another file).
bool Plain_File_At(int folder_fd, const char* name, struct stat* st) {
    if (fstatat(folder_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        log_message("%s: gone from the watch folder (%d)\n", name, -errno);
        return false;
    }
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) {
        log_message("%s: not a plain file of the watch folder, left alone\n", name);
        return false;
    }
    return true;
}

// The user's name among the entries other than the one at index skip, or false.
bool Has_Own_Entry(const _T_WATCH_LIST_* list, const std::string& user, size_t skip) {
    for (size_t i = 0; i < list->entries.size(); ++i)
        if (i != skip && list->entries[i].user_name == user)
            return true;
    return false;
}

// The first entry with descriptor wd that takes a file of owner, or -1.
int Taking_Entry(const _T_WATCH_LIST_* list, int wd, const std::string& owner) {
    for (size_t i = 0; i < list->entries.size(); ++i) {
        const _T_WATCH_ENTRY_& entry = list->entries[i];
        if (entry.wd != wd)
            continue;
        const bool own = owner == entry.user_name;
        if ((own || !entry.ignore_other_user) && !Has_Own_Entry(list, owner, i))
            return static_cast<int>(i);
    }
    return -1;
}

// Runs act with the rights of the entry's user (as root; a daemon of another user has only its
// own rights anyway): act's result (0 or above, or -errno), or the switch's error.
template <typename Act>
int As_User(const _T_WATCH_ENTRY_& entry, Act act) {
    const bool switched = geteuid() == 0;
    if (switched) {
        const int rc = ChCurProc_Uid_and_Gid(entry.user_id, entry.user_name.c_str());
        if (rc != 0)
            return rc;
    }
    const int rc = act();
    if (switched && ChCurProc_To_Root() != 0) {
        // Never go on with another user's rights.
        log_message("cannot return to root: stopping\n");
        _exit(1);
    }
    return rc;
}

// Opens the file below the folder with the rights of the entry's user: the descriptor or -errno.
int Open_As_User(const _T_WATCH_ENTRY_& entry, const char* name) {
    return As_User(entry, [&] {
        const int fd = openat(entry.folder.get(), name,
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    });
}

// Reads fd to its end, at most max bytes: 0 or -errno (-EFBIG past max).
int Read_All(int fd, size_t max, std::string& text) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return 0;
        if (text.size() + static_cast<size_t>(n) > max)
            return -EFBIG;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// Reads the file the entry's user may read into text: 0 or -errno.
int Read_Torrent(const _T_WATCH_ENTRY_& entry, const char* name, const struct stat& seen,
                 std::string& text) {
    const int fd = Open_As_User(entry, name);
    if (fd < 0)
        return fd;
    struct stat st {};
    int rc = fstat(fd, &st) != 0 ? -errno : 0;
    if (rc == 0 && (!Same_File(st, seen) || !S_ISREG(st.st_mode)))
        rc = -ESTALE;
    if (rc == 0 && st.st_size > CX_TORRENT_MAX_BYTES)
        rc = -EFBIG;
    if (rc == 0)
        rc = Read_All(fd, CX_TORRENT_MAX_BYTES, text);
    close(fd);
    return rc;
}

// A copy of the text as one of the app's own upload files, which the add reads and removes:
// the add never opens a path in a user's folder. 0 and path, or -errno.
int Store_Upload(const std::string& text, std::string& path) {
    char* made = nullptr;
    FILE* file = nullptr;
    const int rc = Cx_Torrent_Temp_File(&made, &file);
    if (rc != 0)
        return rc;
    path = made;
    free(made);
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    if (fclose(file) != 0 || !written) {
        unlink(path.c_str());
        return -EIO;
    }
    return 0;
}

// Removes the file when it is still the one that was added, with the rights of the entry's
// user: what the user could not remove through file sharing (another's file in a sticky
// folder) stays.
void Remove_Added(const _T_WATCH_ENTRY_& entry, const char* name, const struct stat& seen) {
    const int folder_fd = entry.folder.get();
    const int rc = As_User(entry, [&] {
        struct stat now {};
        if (fstatat(folder_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
            return -errno;
        if (!Same_File(now, seen))
            return -ESTALE;
        return unlinkat(folder_fd, name, 0) == 0 ? 0 : -errno;
    });
    if (rc != 0)
        log_message("%s in %s: left in place, not %s's to remove (%d)\n", name,
                    entry.watch_dir.c_str(), entry.user_name.c_str(), rc);
}

void Add_For(const _T_WATCH_ENTRY_& entry, const char* name, const struct stat& seen) {
    std::string text;
    std::string upload;
    int rc = Read_Torrent(entry, name, seen, text);
    if (rc == 0)
        rc = Store_Upload(text, upload);
    if (rc != 0) {
        log_message("%s in %s: not read (%d)\n", name, entry.watch_dir.c_str(), rc);
        return;
    }
    _T_TORRENT_ADD_REQUEST_ request{};
    request.source = upload.c_str();
    request.download_dir = entry.download_dir.c_str();
    request.user = entry.user_name.c_str();
    request.user_id = entry.user_id;
    cx_benc* reply = nullptr;
    const int code = Cx_Torrent_Add_Source(&request, &reply);
    Benc_Ptr dropped(reply);
    if (code != 0) {
        log_message("%s in %s: not added for %s (%d)\n", name, entry.watch_dir.c_str(),
                    entry.user_name.c_str(), code);
        return;
    }
    Remove_Added(entry, name, seen);
    log_message("%s in %s: added for %s\n", name, entry.watch_dir.c_str(), entry.user_name.c_str());
}

}  // namespace

void Watch_Take_File(const _T_WATCH_LIST_* list, int wd, const char* name) {
    const _T_WATCH_ENTRY_* first = nullptr;
    for (const _T_WATCH_ENTRY_& entry : list->entries)
        if (entry.wd == wd && first == nullptr)
            first = &entry;
    struct stat seen {};
    if (wd < 0 || first == nullptr || first->folder.get() < 0) {
        log_message("%s: its folder is no longer watched\n", name);
        return;
    }
    if (!Plain_File_At(first->folder.get(), name, &seen))
        return;
    char owner[NAS_USER_NAME_LEN];
    const int known = Resolve_Id_To_Name(static_cast<int>(seen.st_uid), owner, sizeof owner);
    if (known != 0) {
        log_message("%s: owner %d is no user of the NAS (%d)\n", name,
                    static_cast<int>(seen.st_uid), known);
        return;
    }
    const int taker = Taking_Entry(list, wd, owner);
    if (taker < 0) {
        log_message("%s: a file of %s that no watch entry takes, left alone\n", name, owner);
        return;
    }
    const _T_WATCH_ENTRY_& entry = list->entries[static_cast<size_t>(taker)];
    // The folder may have changed hands since it was watched: a user adds only from a folder
    // they could write.
    const int writable = Watch_Entry_May_Write(entry, entry.folder.get());
    if (writable != 0) {
        log_message("%s in %s: %s may not write the folder (%d), left alone\n", name,
                    entry.watch_dir.c_str(), entry.user_name.c_str(), writable);
        return;
    }
    Add_For(entry, name, seen);
}

std::vector<_T_PRESENT_FILE_> Watch_Present_Files(const _T_WATCH_LIST_* list) {
    std::vector<_T_PRESENT_FILE_> files;
    std::set<int> scanned;
    for (const _T_WATCH_ENTRY_& entry : list->entries) {
        if (entry.wd < 0 || !scanned.insert(entry.wd).second)
            continue;
        const int fd = openat(entry.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        while (const dirent* item = readdir(dir))
            if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
                files.push_back({entry.wd, item->d_name});
        closedir(dir);
    }
    return files;
}
