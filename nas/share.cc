/*
 * Answers questions about shares and volumes from shares.json and volumes.json, turns virtual
 * paths such as "/Download/a" into real ones and back, adds shares, and moves or removes folder
 * trees. Nothing is cached: each lookup reads its JSON file again, so two calls in a row may see
 * different contents. Virtual paths go through Resolve_Virtual, which finds the share and then
 * checks the links on disk before it hands out a path. Errors travel as negative errno values,
 * also from functions that otherwise answer 1 or 0.
 */
#include "nas/share.h"

#include "nas/file-io.h"
#include "nas/model.h"
#include "nas/root.h"
#include "nas/user.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Share {
    std::string name;
    int volume = 0;
    bool home = false;
    bool external = false;
    // User name to "rw", "ro" or "no"; the key "*" stands for users without an entry of their own.
    std::map<std::string, std::string> permissions;

    // The fixed path ("/volume1/Download"); real paths come from Nas_Path.
    std::string Fixed_Path() const {
        return external ? "/share/" + name : "/volume" + std::to_string(volume) + "/" + name;
    }
};

// The name becomes one component of the share's path, so a slash, "." or ".." would point to
// another folder. The strict length limit leaves room for the terminating zero in a buffer of
// NAS_SHARE_NAME_LEN.
bool Valid_Share_Name(const std::string& name) {
    if (name.empty() || name.size() >= NAS_SHARE_NAME_LEN || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// False makes Load_Shares drop the entry, so one malformed entry hides that share but does not
// fail the others. An external share needs no volume and keeps 0.
bool Read_Share(json_object* entry, Share& share) {
    long long volume = 0;
    if (!Nas_Model_Str(entry, "name", share.name) || !Valid_Share_Name(share.name))
        return false;
    Nas_Model_Bool(entry, "external", share.external);
    Nas_Model_Bool(entry, "home", share.home);
    if (!share.external && (!Nas_Model_Int(entry, "volume", volume) || volume < 1 || volume > 999))
        return false;
    share.volume = static_cast<int>(volume);
    json_object* perms = nullptr;
    if (json_object_object_get_ex(entry, "permissions", &perms) &&
        json_object_is_type(perms, json_type_object)) {
        json_object_object_foreach(perms, user, level) {
            // A level that is not a string is passed over, which leaves that user with the level
            // of "*".
            if (json_object_is_type(level, json_type_string))
                share.permissions[user] = json_object_get_string(level);
        }
    }
    return true;
}

int Load_Shares(std::vector<Share>& shares) {
    Json_Ptr doc;
    std::vector<json_object*> entries;
    const int rc = Nas_Model_Load_Entries("shares.json", "shares", doc, entries);
    if (rc != 0)
        return rc;
    for (json_object* entry : entries) {
        Share share;
        if (Read_Share(entry, share))
            shares.push_back(std::move(share));
    }
    return 0;
}

// 0 and the share of that name; -2 none; -22 bad name; -61 unreadable shares file.
int Find_Share(const char* name, Share& out) {
    if (name == nullptr || !Valid_Share_Name(name))
        return -EINVAL;
    std::vector<Share> shares;
    const int rc = Load_Shares(shares);
    if (rc != 0)
        return rc;
    // If two entries have the same name, the first in the file wins.
    for (Share& share : shares)
        if (share.name == name) {
            out = std::move(share);
            return 0;
        }
    return -ENOENT;
}

struct Volume {
    int id = 0;
    bool readonly = false;
};

// home may be null; otherwise it gets the configured home volume as written, or 0 when there is
// none. It is not checked against the list here: Get_Home_Volume_Id does that.
int Load_Volumes(std::vector<Volume>& volumes, int* home) {
    Json_Ptr doc;
    std::vector<json_object*> entries;
    const int rc = Nas_Model_Load_Entries("volumes.json", "volumes", doc, entries);
    if (rc != 0)
        return rc;
    for (json_object* entry : entries) {
        long long id = 0;
        Volume volume;
        // The same range that Get_Volume_Id can read from a path; entries outside it are skipped.
        if (!Nas_Model_Int(entry, "id", id) || id < 1 || id > 999)
            continue;
        volume.id = static_cast<int>(id);
        Nas_Model_Bool(entry, "readonly", volume.readonly);
        volumes.push_back(volume);
    }
    if (home != nullptr) {
        long long home_id = 0;
        *home = Nas_Model_Int(doc.get(), "home_volume", home_id) ? static_cast<int>(home_id) : 0;
    }
    return 0;
}

int Find_Volume(int id, Volume& out) {
    std::vector<Volume> volumes;
    const int rc = Load_Volumes(volumes, nullptr);
    if (rc != 0)
        return rc;
    for (const Volume& volume : volumes)
        if (volume.id == id) {
            out = volume;
            return 0;
        }
    return -ENOENT;
}

// Empty components vanish, so "//a///b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> Split_Path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The character after the folder's name must be a slash, so "/volume1/ab" is not within
// "/volume1/a". The folder "/" already ends in its slash and needs its own case.
bool Is_Within(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder == "/" || path[folder.size()] == '/'));
}

// Empty when the path cannot be resolved for whatever reason, not just when it is missing.
std::string Real_Path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The path with the links of its existing part resolved and the part that does not exist yet
// appended; false when that part has a "." or ".." component, which could not be judged.
bool Resolve_Existing_Part(const std::string& path, std::string& out) {
    std::string existing = path;
    std::string missing;
    std::string real;
    // Components are cut from the end until the rest resolves. For "/volume1/a/new/x" with only
    // "/volume1/a" existing, "x" and then "new" move to missing, and the result is the real path
    // of "/volume1/a" plus "/new/x". A path cut down to nothing is tried as "/".
    while ((real = Real_Path(existing.empty() ? "/" : existing)).empty()) {
        const size_t slash = existing.rfind('/');
        if (slash == std::string::npos)
            return false;
        const std::string part = existing.substr(slash + 1);
        if (part == "." || part == "..")
            return false;
        // An empty part comes from a doubled or trailing slash and adds nothing.
        if (!part.empty())
            missing = "/" + part + missing;
        existing.erase(slash);
    }
    // Joining "/" with missing as it stands would give two leading slashes.
    out = real == "/" ? (missing.empty() ? "/" : missing) : real + missing;
    return true;
}

// Checks that the existing part of path stays within the share's folder after links are
// resolved, and that no component is a dangling link. 0 or -13.
int Check_Links(const std::string& share_root, const std::vector<std::string>& rest) {
    const std::string root_real = Real_Path(share_root);
    if (root_real.empty())
        return 0;  // nothing exists yet, so nothing can lead out
    std::string deepest = share_root;
    for (const std::string& part : rest) {
        const std::string next = deepest + "/" + part;
        struct stat st {};
        // Past the first component that cannot be looked up there are no links to follow, so the
        // walk ends and deepest is the last one found.
        if (lstat(next.c_str(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode) && stat(next.c_str(), &st) != 0)
            return -EACCES;  // a dangling link could lead anywhere once its target appears
        deepest = next;
    }
    // Both sides are resolved, so a link that stays inside the share is accepted and so is a share
    // folder reached through a link. If deepest no longer resolves, its empty path lies in no
    // folder and the answer is -13.
    return Is_Within(Real_Path(deepest), root_real) ? 0 : -EACCES;
}

// Takes "/Download/a" to the folder of the share "Download" plus "/a". With physical set, links in
// the result are resolved too; without it they stay as written. Either way the same checks apply,
// and the end of the path need not exist yet.
int Resolve_Virtual(const char* virtual_path, std::string& out, bool physical) {
    if (virtual_path == nullptr || virtual_path[0] != '/')
        return -EINVAL;
    const std::vector<std::string> parts = Split_Path(virtual_path);
    if (parts.empty())
        return -EINVAL;
    // Refused as text before anything is looked up, since ".." could climb out of the share's
    // folder.
    for (const std::string& part : parts)
        if (part == "." || part == "..")
            return -EINVAL;
    Share share;
    int rc = Find_Share(parts[0].c_str(), share);
    // A first component that cannot be a share name is reported as a share that does not exist;
    // -22 is kept for a malformed path.
    if (rc != 0)
        return rc == -EINVAL ? -ENOENT : rc;
    const std::string root = Nas_Path(share.Fixed_Path());
    const std::vector<std::string> rest(parts.begin() + 1, parts.end());
    // Must come before Resolve_Existing_Part, which would take a dangling link for a name that
    // does not exist yet.
    rc = Check_Links(root, rest);
    if (rc != 0)
        return rc;
    out = root;
    for (const std::string& part : rest)
        out += "/" + part;
    std::string real;
    if (physical) {
        if (!Resolve_Existing_Part(out, real))
            return -EINVAL;
        out = real;
    }
    return 0;
}

int Copy_Out(const std::string& text, char* out, int out_len) {
    // Checked before the cast below, which would turn a negative length into a huge size.
    if (out == nullptr || out_len <= 0)
        return -EINVAL;
    return Nas_Copy_Text(text, out, static_cast<size_t>(out_len));
}

// The share holding an absolute path (links resolved), or -2.
int Share_Of_Path(const char* path, Share& out) {
    if (path == nullptr || path[0] != '/')
        return -EINVAL;
    std::string real;
    if (!Resolve_Existing_Part(path, real))
        return -EINVAL;
    const std::vector<std::string> parts = Split_Path(Nas_Unroot(real));
    // A coarse filter only: it lets through any first component that begins with "volume", and the
    // comparison of whole paths below settles the matter.
    if (parts.size() < 2 || (parts[0] != "share" && parts[0].rfind("volume", 0) != 0))
        return -ENOENT;
    Share share;
    // The name alone is not enough: with "Download" on volume 1, "/volume2/Download/a" has the
    // right name but lies outside the share.
    if (Find_Share(parts[1].c_str(), share) != 0 ||
        share.Fixed_Path() != "/" + parts[0] + "/" + parts[1])
        return -ENOENT;
    out = std::move(share);
    return 0;
}

// Text that is neither "rw" nor "ro" grants nothing, so a misspelt level denies access.
int Level_Of(const std::string& text) {
    if (text == "rw")
        return NAS_PERM_READ_WRITE;
    if (text == "ro")
        return NAS_PERM_READ;
    return NAS_PERM_NONE;
}

// Splits at commas and trims spaces around each name: " ann, ,bob" gives "ann" and "bob". Spaces
// inside a name stay, and a null list is an empty one.
std::vector<std::string> Split_Names(const char* list) {
    std::vector<std::string> names;
    if (list == nullptr)
        return names;
    std::string text(list);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(start, end - start);
        while (!name.empty() && name.front() == ' ')
            name.erase(0, 1);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (!name.empty())
            names.push_back(name);
        start = end + 1;
    }
    return names;
}

// Entries of a folder but "." and "..".
int List_Folder(const std::string& folder, std::vector<std::string>& names) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return -errno;
    while (const dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return 0;
}

// Succeeds only with a complete copy that has been synced, because the caller removes the source
// next. On a failure after dst was created, dst is removed again, so no partial file stays behind.
int Copy_Regular_File(const std::string& src, const std::string& dst, mode_t mode) {
    // O_NOFOLLOW fails if the source has been replaced by a link since the caller's lstat.
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return -errno;
    // O_EXCL refuses a name that already exists, a link included, so nothing is written through or
    // over it.
    const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        const int rc = -errno;
        close(in);
        return rc;
    }
    int rc = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? -errno : 0;
            break;
        }
        rc = Nas_Write_All(out, buf, static_cast<size_t>(n));
        if (rc != 0)
            break;
    }
    if (rc == 0 && fsync(out) != 0)
        rc = -errno;
    close(in);
    // Closing can report a late write error; it counts only when there is no earlier error to
    // keep.
    if (close(out) != 0 && rc == 0)
        rc = -errno;
    if (rc != 0)
        unlink(dst.c_str());
    return rc;
}

// Declared ahead because folders recurse: Move_Entry calls Move_Content, which calls Move_Entry
// for each name.
int Move_Entry(const std::string& src, const std::string& dst, bool overwrite);

// Moves every entry of folder src into folder dst.
int Move_Content(const std::string& src, const std::string& dst, bool overwrite) {
    // All names are gathered and the folder closed before the first move, so entries do not
    // disappear while readdir is still walking them. The first error ends the loop, and what has
    // been moved by then stays moved.
    std::vector<std::string> names;
    int rc = List_Folder(src, names);
    for (size_t i = 0; rc == 0 && i < names.size(); ++i)
        rc = Move_Entry(src + "/" + names[i], dst + "/" + names[i], overwrite);
    return rc;
}

// A move across file systems: copy, then remove the source.
int Copy_Then_Remove(const std::string& src, const std::string& dst, const struct stat& st,
                     bool overwrite) {
    int rc = 0;
    if (S_ISDIR(st.st_mode)) {
        // A folder that is already there is merged into.
        if (mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
            return -errno;
        rc = Move_Content(src, dst, overwrite);
        // Entries left alone because their name was taken keep the source folder non-empty; that
        // is not an error.
        if (rc == 0 && rmdir(src.c_str()) != 0 && errno != ENOTEMPTY)
            rc = -errno;
        return rc;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlink writes no terminating zero, so one byte is held back for it. The link itself is
        // moved with its text unchanged, not what it points to.
        const ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
        if (n < 0)
            return -errno;
        target[n] = '\0';
        if (symlink(target, dst.c_str()) != 0)
            return -errno;
    } else if (S_ISREG(st.st_mode)) {
        // Copy_Regular_File insists on creating dst, so the old file has to go first.
        if (overwrite)
            unlink(dst.c_str());
        rc = Copy_Regular_File(src, dst, st.st_mode);
        if (rc != 0)
            return rc;
    } else {
        return -EINVAL;  // devices, pipes and sockets are not data to move
    }
    // Reached only after the copy or the new link is in place, so a failure before this leaves the
    // source as it was.
    return unlink(src.c_str()) == 0 ? 0 : -errno;
}

// Renames where it can and copies only across file systems. An entry left alone because of what is
// at dst also gives 0, so success does not mean that src is gone. lstat is used on both sides, so
// a link to a folder counts as a link and is never merged into.
int Move_Entry(const std::string& src, const std::string& dst, bool overwrite) {
    struct stat src_st {};
    if (lstat(src.c_str(), &src_st) != 0)
        return -errno;
    struct stat dst_st {};
    const bool exists = lstat(dst.c_str(), &dst_st) == 0;
    // Two folders are merged whatever overwrite says; it decides only about the entries inside
    // them.
    if (exists && S_ISDIR(dst_st.st_mode) && S_ISDIR(src_st.st_mode)) {
        const int rc = Move_Content(src, dst, overwrite);
        if (rc == 0)
            rmdir(src.c_str());  // stays when something in it was not moved
        return rc;
    }
    if (exists && (!overwrite || S_ISDIR(dst_st.st_mode) || S_ISDIR(src_st.st_mode)))
        return 0;  // never replace a folder, nor anything without leave
    // RENAME_NOREPLACE makes the kernel refuse if dst has appeared since the lstat above, where a
    // plain rename would replace it.
    if (!exists && renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (exists && rename(src.c_str(), dst.c_str()) == 0)
        return 0;
    // errno is still that of the one rename tried above: exists picks exactly one of the two, so
    // no other call may come between.
    if (errno == EEXIST)
        return 0;  // appeared meanwhile: left alone
    if (errno != EXDEV)
        return -errno;
    return Copy_Then_Remove(src, dst, src_st, overwrite);
}

// Moves what is in src, not src itself, which stays behind. dst must already be a folder; a link
// to one will do, as stat follows it.
int Move_Folder(const char* src, const char* dst, bool overwrite) {
    if (src == nullptr || dst == nullptr)
        return -EINVAL;
    struct stat st {};
    if (stat(dst, &st) != 0)
        return -errno;
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    return Move_Content(src, dst, overwrite);
}

// Called by nftw for each entry. In a depth-first walk a folder arrives as FTW_DP after its
// contents, so rmdir finds it empty. An entry that has vanished counts as removed; another error
// ends the walk and becomes its result.
int Remove_Entry(const char* path, const struct stat*, int type, FTW*) {
    const int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    return rc == 0 || errno == ENOENT ? 0 : -errno;
}

std::string Volume_Folder(int volume) {
    return Nas_Path("/volume" + std::to_string(volume));
}

}  // namespace

int Get_Abs_Path_From_Virtual_Path(const char* virtual_path, char* out, int out_len) {
    std::string path;
    const int rc = Resolve_Virtual(virtual_path, path, false);
    return rc != 0 ? rc : Copy_Out(path, out, out_len);
}

int Get_Phy_Path(const char* virtual_path, char* out, int out_len) {
    std::string path;
    const int rc = Resolve_Virtual(virtual_path, path, true);
    return rc != 0 ? rc : Copy_Out(path, out, out_len);
}

// Works on the text alone: "/volume1/Download/a" becomes "/Download/a" and "/volume1" becomes "/".
// A path elsewhere loses only the NAS root, and whether the share exists is not checked.
int Physical_To_Virtual_Path(const char* path, char* out, int out_len) {
    if (path == nullptr || *path == '\0')
        return -EINVAL;
    std::string fixed = Nas_Unroot(path);
    if (fixed.rfind("/volume", 0) == 0 || fixed.rfind("/share", 0) == 0) {
        const size_t next = fixed.find('/', 1);
        fixed = next == std::string::npos ? "/" : fixed.substr(next);
    }
    return Copy_Out(fixed, out, out_len);
}

// Takes the first component, "Download" for "/Download/a", without asking whether such a share
// exists.
int Get_Share_Name_From_Path(const char* virtual_path, char* share, int share_len) {
    if (virtual_path == nullptr)
        return -EINVAL;
    const std::vector<std::string> parts = Split_Path(virtual_path);
    if (parts.empty() || !Valid_Share_Name(parts[0]))
        return -EINVAL;
    return Copy_Out(parts[0], share, share_len);
}

int Parse_Share_String_To_Array(const char* path, char*** parts, int* count) {
    if (path == nullptr || parts == nullptr || count == nullptr)
        return -EINVAL;
    return Nas_Hand_Out_Strings(Split_Path(path), parts, count);
}

// Each string and the array itself go to free, so count must be the one that came with the array.
// A null array is accepted.
void Release_Share_String_Array(char** parts, int count) {
    if (parts == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        free(parts[i]);
    free(parts);
}

// A name that could not be a share's gives 0, but an unreadable shares file gives a negative
// value, so callers have to compare with 1.
int Is_Share_Exist(const char* share) {
    Share found;
    const int rc = Find_Share(share, found);
    if (rc == 0)
        return 1;
    return rc == -ENOENT || rc == -EINVAL ? 0 : rc;
}

// The path comes from the shares file; the folder itself is not looked at.
int Get_Share_Path(const char* share, char* out, int out_len) {
    Share found;
    const int rc = Find_Share(share, found);
    return rc != 0 ? rc : Copy_Out(Nas_Path(found.Fixed_Path()), out, out_len);
}

int Add_Share_Folder(const char* name, const char* comment, const char* path, int flags,
                     const char* read_only_users, const char* read_write_users,
                     const char* deny_users, const T_SHARE_OPTIONS* options) {
    if (name == nullptr || !Valid_Share_Name(name) || path == nullptr || flags != 0)
        return -EINVAL;
    const int default_access = options ? options->default_access : NAS_PERM_NONE;
    if (default_access < NAS_PERM_NONE || default_access > NAS_PERM_READ_WRITE)
        return -EINVAL;
    const int volume = Get_Volume_Id(path);
    // The path must be exactly the volume's folder plus the name: for "Music" on volume 1 it is
    // "/volume1/Music", with or without the NAS root in front. A subfolder or a trailing slash is
    // refused.
    if (volume <= 0 || Nas_Unroot(path) != "/volume" + std::to_string(volume) + "/" + name)
        return -EINVAL;
    Volume found;
    int rc = Find_Volume(volume, found);
    if (rc != 0)
        return rc;
    rc = Is_Share_Exist(name);
    if (rc != 0)
        return rc == 1 ? -EEXIST : rc;
    // The folder first: a share is never listed without its folder.
    const std::string folder = Nas_Path(path);
    rc = Nas_Make_Folders(folder.c_str(), 0777);
    if (rc != 0)
        return rc;
    // The umask cuts a mode given to mkdir but not one given to chmod.
    chmod(folder.c_str(), 0777);
    // Indexed by default_access, so the order has to follow the values checked above, from
    // NAS_PERM_NONE to NAS_PERM_READ_WRITE.
    static const char* const kLevels[] = {"no", "ro", "rw"};
    return Nas_Model_Update("shares.json", [&](json_object* doc) {
        json_object* shares = Nas_Model_Array_Made(doc, "shares");
        if (shares == nullptr)
            return -61;
        // Looked for again in the document being changed, as another process may have added the
        // name since Is_Share_Exist read the file. This also finds entries that Read_Share would
        // drop as malformed.
        for (size_t i = 0; i < json_object_array_length(shares); ++i) {
            std::string existing;
            if (Nas_Model_Str(json_object_array_get_idx(shares, i), "name", existing) &&
                existing == name)
                return -EEXIST;
        }
        json_object* perms = json_object_new_object();
        json_object_object_add(perms, "*", json_object_new_string(kLevels[default_access]));
        // Order matters, because adding a key again replaces its value. A user in both the
        // read-only and the deny list ends with "no", and read-write wins over read-only.
        const std::pair<const char*, const char*> lists[] = {
            {read_only_users, "ro"}, {read_write_users, "rw"}, {deny_users, "no"}};
        for (const auto& [list, level] : lists)
            for (const std::string& user : Split_Names(list))
                json_object_object_add(perms, user.c_str(), json_object_new_string(level));
        json_object* entry = json_object_new_object();
        json_object_object_add(entry, "name", json_object_new_string(name));
        json_object_object_add(entry, "volume", json_object_new_int(volume));
        json_object_object_add(entry, "comment", json_object_new_string(comment ? comment : ""));
        json_object_object_add(entry, "permissions", perms);
        // The array takes over entry, which in turn holds perms, so neither is released here.
        return json_object_array_add(shares, entry) == 0 ? 0 : -ENOMEM;
    });
}

// A failed lookup also gives 0, even when the shares file is unreadable, so 0 does not prove that
// the share exists.
int Is_Home_Shared_Folder(const char* share) {
    Share found;
    return Find_Share(share, found) == 0 && found.home ? 1 : 0;
}

int Is_External_Device_Share(const char* share) {
    Share found;
    return Find_Share(share, found) == 0 && found.external ? 1 : 0;
}

int Get_Samba_Share(const char* share, T_SAMBA_SHARE* record) {
    if (record == nullptr)
        return -EINVAL;
    Share found;
    int rc = Find_Share(share, found);
    if (rc != 0)
        return rc;
    // Filled in a local record first, so the caller's record is untouched on any error.
    T_SAMBA_SHARE out{};
    rc = Nas_Copy_Text(found.name, out.name, sizeof out.name);
    if (rc == 0)
        rc = Nas_Copy_Text(Nas_Path(found.Fixed_Path()), out.path, sizeof out.path);
    if (rc != 0)
        return rc;
    out.volume = found.external ? 0 : found.volume;
    out.flags = found.home ? NAS_SAMBA_ON_HOME_VOLUME : 0;
    *record = out;
    return 0;
}

int Get_External_Device_Usage(const char* share, unsigned long long* total,
                              unsigned long long* free_bytes) {
    Share found;
    // A share on a volume is reported as not found, and so is any failure of the lookup.
    if (Find_Share(share, found) != 0 || !found.external)
        return -ENOENT;
    struct statvfs st {};
    if (statvfs(Nas_Path(found.Fixed_Path()).c_str(), &st) != 0)
        return -errno;
    if (total != nullptr)
        *total = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    if (free_bytes != nullptr)
        *free_bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return 0;
}

// Reads the number from the text: "/volume12/a" gives 12. Whether that volume exists is left to
// Find_Volume.
int Get_Volume_Id(const char* path) {
    if (path == nullptr)
        return -EINVAL;
    const std::string fixed = Nas_Unroot(path);
    if (fixed.rfind("/volume", 0) != 0)
        return -EINVAL;
    const size_t end = fixed.find('/', 1);
    const std::string digits =
        fixed.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    // Three digits at most keep the number within 999 and atoi from overflowing. Refusing a
    // leading zero gives each volume one spelling, so "/volume01" is not volume 1.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0')
        return -EINVAL;
    return atoi(digits.c_str());
}

int Get_Home_Volume_Id(void) {
    std::vector<Volume> volumes;
    int home = 0;
    const int rc = Load_Volumes(volumes, &home);
    if (rc != 0)
        return rc;
    // The configured home volume counts only if it is listed; otherwise the first listed volume
    // stands in. A missing setting is 0, which matches no volume because ids start at 1.
    for (const Volume& volume : volumes)
        if (volume.id == home)
            return home;
    return volumes.empty() ? -ENOENT : volumes.front().id;
}

int Get_Volume_Size_Information(int volume, unsigned long long* total, unsigned long long* used,
                                unsigned long long* free_bytes) {
    Volume found;
    const int rc = Find_Volume(volume, found);
    if (rc != 0)
        return rc;
    struct statvfs st {};
    if (statvfs(Volume_Folder(volume).c_str(), &st) != 0)
        return -errno;
    const unsigned long long unit = st.f_frsize;
    if (total != nullptr)
        *total = static_cast<unsigned long long>(st.f_blocks) * unit;
    // Used counts from f_bfree but free from f_bavail, which leaves out blocks reserved for root.
    // With 1000 blocks, 300 free and 250 available, used is 700 and free is 250, so the two need
    // not add up to the total.
    if (used != nullptr)
        *used = static_cast<unsigned long long>(st.f_blocks - st.f_bfree) * unit;
    if (free_bytes != nullptr)
        *free_bytes = static_cast<unsigned long long>(st.f_bavail) * unit;
    return 0;
}

// Errors are negative, so a plain non-zero test would take an unknown volume for a read-only one.
int Is_Volume_Readonly(int volume) {
    Volume found;
    const int rc = Find_Volume(volume, found);
    if (rc != 0)
        return rc;
    return found.readonly ? 1 : 0;
}

int Get_Temp_Folder_Of_Volume_By_Id(int volume, char* out, int out_len) {
    Volume found;
    int rc = Find_Volume(volume, found);
    if (rc != 0)
        return rc;
    const std::string folder = Volume_Folder(volume) + "/.@tmp";
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        // EEXIST means that another process made the folder after the stat above, which is just as
        // good.
        if (mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST)
            return -errno;
        // Users make their own temporary folders here, as in /tmp.
        chmod(folder.c_str(), 01777);
    } else if (!S_ISDIR(st.st_mode)) {
        return -ENOTDIR;
    }
    return Copy_Out(folder, out, out_len);
}

int Get_Default_Temp_Folder(char* out, int out_len) {
    const int home = Get_Home_Volume_Id();
    // Any failure on the home volume, from a missing volume to a path too long for out, falls
    // through to "/tmp".
    if (home > 0 && Get_Temp_Folder_Of_Volume_By_Id(home, out, out_len) == 0)
        return 0;
    const std::string tmp = Nas_Path("/tmp");
    const int rc = Nas_Make_Folders(tmp.c_str(), 01777);
    return rc != 0 ? rc : Copy_Out(tmp, out, out_len);
}

// A non-empty user name takes precedence over uid. An unknown user gets no access before the path
// is even looked at, so -22 for a bad path is seen only with a known user.
int Get_User_All_Perm_Info_Of_File(int uid, const char* user, const char* path) {
    T_NAS_USER found{};
    const bool by_name = user != nullptr && *user != '\0';
    if ((by_name ? Nas_Get_User_By_Name(user, &found) : Nas_Get_User_By_Uid(uid, &found)) != 0)
        return NAS_PERM_NONE;
    Share share;
    const int rc = Share_Of_Path(path, share);
    if (rc == -EINVAL)
        return rc;
    if (rc != 0)
        return NAS_PERM_NONE;
    // Comes after the share lookup, so administrators get full access only to paths inside a
    // share.
    if (Is_Nas_Administrators_Member(found.uid, found.name) == 1)
        return NAS_PERM_READ_WRITE;
    // The user's own entry beats "*", even when it grants less: with "*" as "rw" and "ann" as
    // "no", ann has no access.
    auto level = share.permissions.find(found.name);
    if (level == share.permissions.end())
        level = share.permissions.find("*");
    return level == share.permissions.end() ? NAS_PERM_NONE : Level_Of(level->second);
}

// Follows links, so a link to a folder counts as one. A missing path is an error here, whereas
// Check_File answers 0.
int Check_Folder(const char* path) {
    if (path == nullptr)
        return -EINVAL;
    struct stat st {};
    if (stat(path, &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 1 : -ENOTDIR;
}

int Check_File(const char* path) {
    if (path == nullptr)
        return -EINVAL;
    struct stat st {};
    // lstat does not follow links, so a dangling link exists, and so does a folder.
    if (lstat(path, &st) == 0)
        return 1;
    // ENOTDIR means that something earlier in the path is not a folder, so the path cannot exist.
    return errno == ENOENT || errno == ENOTDIR ? 0 : -errno;
}

// Entries whose name is taken in dst stay in src, and the result is still 0.
int Move_Recursive_Without_Overwrite(const char* src, const char* dst) {
    return Move_Folder(src, dst, false);
}

// Replaces files of the same name, but a folder never replaces a file nor a file a folder: such
// entries stay in src.
int Move_Folder_Content(const char* src, const char* dst) {
    return Move_Folder(src, dst, true);
}

int Remove_Folder_Tree(const char* path) {
    if (path == nullptr || *path == '\0')
        return -EINVAL;
    struct stat st {};
    // A path that is already gone counts as removed.
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -errno;
    // FTW_PHYS removes links themselves instead of following them, FTW_DEPTH visits contents
    // before their folder, and FTW_MOUNT keeps the walk on one file system. At most 16 folders are
    // held open at once.
    const int rc = nftw(path, Remove_Entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return rc > 0 ? -EIO : rc;
}
