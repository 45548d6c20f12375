/*
 * Makes, finds, removes, empties and moves files and folders for a given user, working from folder
 * descriptors rather than whole paths. A path is opened one component at a time from its share's
 * folder down, so no symbolic link below that point is followed. Creation checks the user's right
 * in the parent, makes the entry private and then hands it over. The device and inode of the new
 * entry come back as a mark, by which later calls tell it from another entry of the same name.
 * Functions with an int result give 0 on success, and the descriptors they hand out are the
 * caller's to close.
 */
#include "task-library/owned-path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <vector>

#include "nas/nas.h"
#include "nas/owner.h"

namespace {

// O_NOFOLLOW guards only the last component of a path, which is enough because the walks below
// open a single component per call.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// What an earlier version gave every file and folder it made for a task.
constexpr mode_t kLegacyMode = 0777;

bool Is_Component(const std::string& name) {
    // The explicit length 2 keeps the NUL in the search set. Without it a name holding a NUL would
    // pass here and be cut short by c_str() later.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The components of a path; false when one is empty, "." or "..".
bool Split_Components(const std::string& path, std::vector<std::string>* parts) {
    size_t start = 0;
    // The <= makes a trailing slash show up as an empty part. "a/b" gives "a" and "b", then start
    // is 4, past the size of 3; "a/" has size 2, start becomes 2, and the empty part there is
    // refused. An empty path fails the same way, so success means at least one part.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!Is_Component(part))
            return false;
        parts->push_back(part);
        start = end + 1;
    }
    return true;
}

// Why name below dirfd could not be opened as a folder.
int Folder_Error(int dirfd, const std::string& name, int err) {
    // A missing name keeps its own code, since Owned_Make_Folders_Below creates a folder on
    // exactly that answer. For the rest the entry itself is looked at, because the errno of the
    // open need not tell a link from a plain file.
    if (err == ENOENT)
        return -ENOENT;
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    if (S_ISLNK(st.st_mode))
        return -ELOOP;
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    // It is a real folder, so the reason the open gave, such as a missing permission, stands.
    return -err;
}

int Open_Folder_At(int dirfd, const std::string& name, Unique_Fd* out) {
    Unique_Fd fd(openat(dirfd, name.c_str(), kFolderFlags));
    if (!fd)
        return Folder_Error(dirfd, name, errno);
    *out = std::move(fd);
    return 0;
}

int Walk(Unique_Fd start, const std::vector<std::string>& parts, size_t from, int* fd) {
    Unique_Fd current = std::move(start);
    // With from equal to the number of parts nothing is opened and start itself is handed back, as
    // happens when the path is the share's own folder.
    for (size_t i = from; i < parts.size(); ++i) {
        Unique_Fd next;
        const int rc = Open_Folder_At(current.get(), parts[i], &next);
        if (rc != 0)
            return rc;
        current = std::move(next);
    }
    *fd = current.release();
    return 0;
}

// The folder of the share holding the absolute path, and how many of the path's components it
// spans. 0 or -22.
int Share_Folder_Of(const std::string& abs_path, std::string* share_path, size_t* span) {
    std::vector<char> text(4096);
    if (Physical_To_Virtual_Path(abs_path.c_str(), text.data(), static_cast<int>(text.size())) != 0)
        return -EINVAL;
    char share[NAS_SHARE_NAME_LEN];
    // The order matters: the share's name is read from the virtual path in text before
    // Get_Share_Path overwrites that buffer.
    if (Get_Share_Name_From_Path(text.data(), share, sizeof share) != 0 ||
        Get_Share_Path(share, text.data(), static_cast<int>(text.size())) != 0)
        return -EINVAL;
    const std::string folder = text.data();
    // The character after the prefix must be a slash. With the folder "/volume1/Public" (15
    // characters), "/volume1/Public2/x" matches the prefix but has '2' at index 15 and is refused.
    // The index stays in range, because a path no longer than the folder is either equal to it or
    // fails the comparison.
    if (abs_path != folder &&
        (abs_path.compare(0, folder.size(), folder) != 0 || abs_path[folder.size()] != '/'))
        return -EINVAL;
    std::vector<std::string> parts;
    if (folder.size() < 2 || !Split_Components(folder.substr(1), &parts))
        return -EINVAL;
    *share_path = folder;
    *span = parts.size();
    return 0;
}

Owned_Mark Mark_Of(const struct stat& st) {
    Owned_Mark mark;
    mark.dev = static_cast<uint64_t>(st.st_dev);
    mark.ino = static_cast<uint64_t>(st.st_ino);
    return mark;
}

bool Same(const Owned_Mark& a, const Owned_Mark& b) {
    return a.dev == b.dev && a.ino == b.ino;
}

// Gives what was just made to the owner. Not running as root, it stays this process's own.
int Give_To(int fd, const Owned_User& owner, unsigned int mode) {
    // The owner is set before the mode, so the entry stays private until it is the owner's, and
    // because a change of owner may clear mode bits. A refused fchown is an error only for root.
    if (fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0 &&
        geteuid() == 0)
        return -errno;
    return fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : -errno;
}

// What creating name below dirfd for the owner needs: one component, and the owner's right.
int May_Create_Named(int dirfd, const std::string& name, const Owned_User& owner) {
    // The name is checked first, so that a slash or ".." in it cannot lead out of the folder whose
    // permissions are examined.
    return Is_Component(name) ? Owned_May_Create_In(dirfd, owner) : -EINVAL;
}

}  // namespace

int Owned_User_Of(const char* name, Owned_User* user) {
    if (name == nullptr || *name == '\0' || user == nullptr)
        return -EINVAL;
    T_NAS_USER found{};
    const int rc = Nas_Get_User_By_Name(name, &found);
    if (rc != 0)
        return rc;
    user->uid = found.uid;
    user->gid = found.gid;
    return 0;
}

int Owned_Open_Folder(const std::string& abs_path, int* fd) {
    std::vector<std::string> parts;
    // Splitting after the leading slash also refuses "..", doubled slashes and a trailing slash,
    // so the later prefix check cannot be sidestepped by them.
    if (abs_path.size() < 2 || abs_path[0] != '/' || !Split_Components(abs_path.substr(1), &parts))
        return -EINVAL;
    std::string share_path;
    size_t span = 0;
    const int rc = Share_Folder_Of(abs_path, &share_path, &span);
    if (rc != 0)
        return rc;
    // Above the share's folder the path is the NAS's own; from there on, users' names.
    Unique_Fd share(open(share_path.c_str(), kFolderFlags));
    if (!share)
        return Folder_Error(AT_FDCWD, share_path, errno);
    // The first span parts are already covered by the share's descriptor: for
    // "/volume1/Public/a/b" span is 2, and the walk opens "a", then "b".
    return Walk(std::move(share), parts, span, fd);
}

int Owned_Open_Below(int dirfd, const std::string& rel_path, int* fd) {
    std::vector<std::string> parts;
    if (dirfd < 0 || !Split_Components(rel_path, &parts))
        return -EINVAL;
    // Walk takes over the descriptor it starts from, while dirfd remains the caller's, so the
    // first part is opened separately here.
    Unique_Fd first;
    const int rc = Open_Folder_At(dirfd, parts[0], &first);
    if (rc != 0)
        return rc;
    return Walk(std::move(first), parts, 1, fd);
}

int Owned_May_Create_In(int dirfd, const Owned_User& user) {
    struct stat st {};
    // The mode bits are examined by hand because this process may have rights the user lacks, so a
    // successful call of its own would prove nothing about the user.
    if (fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode))
        return -EACCES;
    if (user.uid == 0)
        return 0;
    // One class of bits counts, the first that matches, as in the kernel: owner, then group, then
    // others. A folder of mode 0577 owned by the user needs 0300 but has only 0100 of it, so the
    // answer is -EACCES although others may write.
    mode_t needed = S_IWOTH | S_IXOTH;
    if (st.st_uid == static_cast<uid_t>(user.uid))
        needed = S_IWUSR | S_IXUSR;
    else if (st.st_gid == static_cast<gid_t>(user.gid))
        needed = S_IWGRP | S_IXGRP;
    return (st.st_mode & needed) == needed ? 0 : -EACCES;
}

int Owned_Folder_Writable_By(const char* user, const std::string& abs_path) {
    Owned_User owner{};
    int rc = Owned_User_Of(user, &owner);
    if (rc != 0)
        return rc;
    int raw = -1;
    rc = Owned_Open_Folder(abs_path, &raw);
    if (rc != 0)
        return rc;
    const Unique_Fd folder(raw);
    return Owned_May_Create_In(folder.get(), owner);
}

int Owned_Create_File(int dirfd, const std::string& name, const Owned_User& owner,
                      unsigned int mode, int* fd, Owned_Mark* mark) {
    int rc = May_Create_Named(dirfd, name, owner);
    if (rc != 0)
        return rc;
    // O_EXCL makes an existing name fail, a symbolic link included, so nothing already there is
    // opened or overwritten. Mode 0600 keeps other users out until Give_To has run.
    Unique_Fd file(
        openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        return -errno;
    struct stat st {};
    // Taken before the hand-over, so that the cleanup below has something to compare with. A
    // change of owner or mode leaves device and inode as they are, so the mark stays valid.
    if (fstat(file.get(), &st) != 0)
        return -errno;
    rc = Give_To(file.get(), owner, mode);
    if (rc != 0) {
        // Only the file just made goes, and only while the name still holds it.
        struct stat now {};
        if (fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            Same(Mark_Of(now), Mark_Of(st)))
            unlinkat(dirfd, name.c_str(), 0);
        return rc;
    }
    *mark = Mark_Of(st);
    *fd = file.release();
    return 0;
}

int Owned_Make_Folder(int dirfd, const std::string& name, const Owned_User& owner,
                      unsigned int mode, int* fd, Owned_Mark* mark) {
    int rc = May_Create_Named(dirfd, name, owner);
    if (rc != 0)
        return rc;
    // Private until it is the owner's, so that nothing can be put into it before.
    if (mkdirat(dirfd, name.c_str(), 0700) != 0)
        return -errno;
    // mkdirat gives no descriptor, so the new folder is opened by name in a second step, which is
    // why its owner is checked afterwards.
    Unique_Fd folder;
    rc = Open_Folder_At(dirfd, name.c_str(), &folder);
    if (rc != 0)
        return rc;
    struct stat st {};
    if (fstat(folder.get(), &st) != 0)
        return -errno;
    // Swapped for another folder between the two calls: not ours to give away.
    if (st.st_uid != geteuid())
        return -EEXIST;
    rc = Give_To(folder.get(), owner, mode);
    if (rc != 0)
        return rc;
    *mark = Mark_Of(st);
    *fd = folder.release();
    return 0;
}

int Owned_Find(int dirfd, const std::string& name, const Owned_Mark& mark, const Owned_User& owner,
               bool folder, struct stat* st) {
    if (!Is_Component(name))
        return -EINVAL;
    if (fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? -ENOENT : -errno;
    if (S_ISLNK(st->st_mode))
        return -ELOOP;
    if (folder ? !S_ISDIR(st->st_mode) : !S_ISREG(st->st_mode))
        return -EEXIST;
    // This process's own uid counts too, because Give_To leaves the entry with it when it does not
    // run as root.
    const bool owners = st->st_uid == static_cast<uid_t>(owner.uid) || st->st_uid == geteuid();
    // A known mark decides alone; the rule for entries without one below is not tried after a
    // mismatch.
    if (Owned_Mark_Known(mark))
        return owners && Same(mark, Mark_Of(*st)) ? 0 : -EEXIST;
    // Without a mark the mode must be exactly 0777: 0775 fails, and so does 01777, as the sticky
    // bit is part of the comparison. A file must also have a single link, so that it has no second
    // name elsewhere.
    const bool legacy = st->st_uid == static_cast<uid_t>(owner.uid) &&
                        (st->st_mode & 07777) == kLegacyMode && (folder || st->st_nlink == 1);
    return legacy ? 0 : -EEXIST;
}

int Owned_Reopen_File(int dirfd, const std::string& name, const Owned_Mark& mark,
                      const Owned_User& owner, int* fd) {
    struct stat found {};
    int rc = Owned_Find(dirfd, name, mark, owner, false, &found);
    if (rc != 0)
        return rc;
    // O_NONBLOCK keeps the open from waiting for a reader should the name have become a FIFO.
    // There is no O_TRUNC: the contents stay, and the position is at the start.
    Unique_Fd file(openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return errno == ELOOP ? -ELOOP : -errno;
    struct stat st {};
    if (fstat(file.get(), &st) != 0)
        return -errno;
    // Replaced between the look and the open.
    if (!Same(Mark_Of(st), Mark_Of(found)))
        return -EEXIST;
    // Clears O_NONBLOCK again, which was wanted for the open alone.
    if (fcntl(file.get(), F_SETFL, 0) != 0)
        return -errno;
    *fd = file.release();
    return 0;
}

int Owned_Remove_File(int dirfd, const std::string& name, const Owned_Mark& mark,
                      const Owned_User& owner) {
    struct stat st {};
    const int rc = Owned_Find(dirfd, name, mark, owner, false, &st);
    if (rc != 0)
        return rc;
    return unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : -errno;
}

int Owned_Remove_Folder(int dirfd, const std::string& name, const Owned_Mark& mark,
                        const Owned_User& owner) {
    struct stat st {};
    const int rc = Owned_Find(dirfd, name, mark, owner, true, &st);
    if (rc != 0)
        return rc;
    // Only an empty folder can go this way, so its contents must have been removed before.
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0)
        return 0;
    // Systems may report a folder that is not empty as EEXIST, which from Owned_Find means that
    // the name holds something else. One code keeps the two cases apart for the caller.
    return errno == EEXIST ? -ENOTEMPTY : -errno;
}

std::string Owned_Mark_Text(const Owned_Mark& mark) {
    if (!Owned_Mark_Known(mark))
        return "";
    // Two 64-bit numbers of up to 20 digits, the colon and the final NUL need 42 bytes.
    char text[48];
    snprintf(text, sizeof text, "%" PRIu64 ":%" PRIu64, mark.dev, mark.ino);
    return text;
}

Owned_Mark Owned_Mark_From_Text(const std::string& text) {
    Owned_Mark mark;
    uint64_t dev = 0, ino = 0;
    char end = '\0';
    // The %c catches trailing text: "2049:17" converts two values and is taken, "2049:17x"
    // converts three and is refused. Inode 0 is refused because it stands for no mark.
    if (sscanf(text.c_str(), "%" SCNu64 ":%" SCNu64 "%c", &dev, &ino, &end) == 2 && ino != 0) {
        mark.dev = dev;
        mark.ino = ino;
    }
    return mark;
}

bool Owned_Mark_Known(const Owned_Mark& mark) {
    return mark.ino != 0;
}

// ----------------------------------------------------------------------------- folder trees

#include <dirent.h>
#include <string.h>

namespace {

// Deeper trees are left as they are: each level holds a descriptor.
constexpr int kMaxTreeDepth = 128;

int Empty_Below(int dirfd, const Owned_User& owner, int depth) {
    std::vector<std::string> names;
    // All names are read before anything is deleted, so the removals cannot disturb the reading of
    // the folder.
    const int listed = Owned_List_Names(dirfd, &names);
    if (listed != 0)
        return listed;
    // The first error is kept while the loop goes on, so one entry that cannot be removed does not
    // save the others. An entry that has vanished is no error.
    int first = 0;
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone meanwhile
        int rc = 0;
        // Tested before the kind of entry, so another user's folder is not even entered.
        if (st.st_uid != static_cast<uid_t>(owner.uid)) {
            // Put there by someone who may move it but not delete it.
            rc = -EACCES;
        } else if (!S_ISDIR(st.st_mode)) {
            rc = unlinkat(dirfd, name.c_str(), 0) == 0 ? 0 : -errno;
        } else if (depth >= kMaxTreeDepth) {
            rc = -ELOOP;
        } else {
            Unique_Fd sub;
            rc = Open_Folder_At(dirfd, name, &sub);
            if (rc == 0)
                rc = Empty_Below(sub.get(), owner, depth + 1);
            // The folder goes only once everything in it is gone; an error from below leaves it in
            // place.
            if (rc == 0 && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)
                rc = -errno;
        }
        if (rc != 0 && rc != -ENOENT && first == 0)
            first = rc;
    }
    return first;
}

// Unlike Empty_Below this stops at the first error, and what was moved by then stays moved.
int Move_Below(int from_fd, int to_fd, bool replace, int depth) {
    std::vector<std::string> names;
    int rc = Owned_List_Names(from_fd, &names);
    if (rc != 0)
        return rc;
    for (const std::string& name : names) {
        struct stat from {};
        struct stat to {};
        if (fstatat(from_fd, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone meanwhile
        const bool taken = fstatat(to_fd, name.c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0;
        // Two folders of one name are merged rather than replaced. A link to a folder is not
        // followed by the look above, so it is moved as an entry of its own.
        if (taken && S_ISDIR(from.st_mode) && S_ISDIR(to.st_mode)) {
            if (depth >= kMaxTreeDepth)
                return -ELOOP;
            Unique_Fd source;
            Unique_Fd target;
            rc = Open_Folder_At(from_fd, name, &source);
            if (rc == 0)
                rc = Open_Folder_At(to_fd, name, &target);
            if (rc == 0)
                rc = Move_Below(source.get(), target.get(), replace, depth + 1);
            if (rc != 0)
                return rc;
            unlinkat(from_fd, name.c_str(), AT_REMOVEDIR);  // what stays behind keeps it
            continue;
        }
        if (taken && !replace)
            continue;
        // RENAME_NOREPLACE has the kernel refuse a name taken since the look above. With replace a
        // file is exchanged in one step, but a file and a folder of the same name cannot replace
        // each other, and that error ends the move.
        const unsigned int flags = replace ? 0 : RENAME_NOREPLACE;
        if (renameat2(from_fd, name.c_str(), to_fd, name.c_str(), flags) == 0)
            continue;
        if (errno == EEXIST && !replace)
            continue;  // taken meanwhile: kept
        return -errno;
    }
    return 0;
}

}  // namespace

int Owned_List_Names(int dirfd, std::vector<std::string>* names) {
    // A descriptor of its own: closedir closes it, and the caller's keeps its position.
    const int own = openat(dirfd, ".", kFolderFlags);
    if (own < 0)
        return -errno;
    DIR* dir = fdopendir(own);
    if (dir == nullptr) {
        const int err = errno;
        close(own);
        return -err;
    }
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart. It is saved before closedir can change it, and 0 means the list is complete.
    errno = 0;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    const int err = errno;
    closedir(dir);
    return -err;
}

int Owned_Make_Folders_Below(int dirfd, const std::string& rel_path, const Owned_User& owner,
                             unsigned int mode, int* fd) {
    std::vector<std::string> parts;
    if (dirfd < 0 || !Split_Components(rel_path, &parts))
        return -EINVAL;
    // A second descriptor for the starting folder, so that the walk can give it up while dirfd
    // stays open for the caller.
    Unique_Fd current(openat(dirfd, ".", kFolderFlags));
    if (!current)
        return -errno;
    for (const std::string& part : parts) {
        Unique_Fd next;
        int rc = Open_Folder_At(current.get(), part, &next);
        // Only a missing part is made; a file or link in its place ends the walk with its error.
        // Folders made before a failure remain.
        if (rc == -ENOENT) {
            int made = -1;
            Owned_Mark mark;
            rc = Owned_Make_Folder(current.get(), part, owner, mode, &made, &mark);
            next.reset(made);
        }
        if (rc != 0)
            return rc;
        current = std::move(next);
    }
    *fd = current.release();
    return 0;
}

int Owned_Empty_Folder(int dirfd, const Owned_User& owner) {
    // The folder behind dirfd itself stays. It counts as depth 0, so sub-folders are entered until
    // a folder at depth 128 is reached, whose own sub-folders are left alone.
    return Empty_Below(dirfd, owner, 0);
}

int Owned_Move_Entries(int from_fd, int to_fd, bool replace) {
    return Move_Below(from_fd, to_fd, replace, 0);
}
