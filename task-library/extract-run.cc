#include "task-library/extract-run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nas/nas.h"
#include "task-library/code-page.h"
#include "task-library/owned-path.h"
#include "task-library/user-exec.h"
#include "nas/owner.h"

pid_t g_iChild_pid = 0;
int g_iCmpExtSHMid = -1;

namespace {

constexpr size_t kPathLen = 4096;
constexpr size_t kPieceLen = 1023;
// Output kept for the check of the whole text at the end; the pieces are checked as they come.
constexpr size_t kOutputKeep = 1 << 20;
constexpr size_t kCarryLen = 4096;

// ----------------------------------------------------------------------------- output check

std::string Without_Backspaces(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == '\b') {
            if (!out.empty())
                out.pop_back();
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool Contains_Caseless(const char* text, const char* what) {
    return strcasestr(text, what) != nullptr;
}

// A line of the tool's error report for an entry whose password is wrong. The report goes to
// standard error, which reaches the pipe apart from the buffered standard output, so every
// line is looked at, not only those of the listing block.
bool Has_Wrong_Password_Line(const char* text) {
    static const Emulated_Regex pattern("^ERROR: Wrong password : ");
    const char* line = text;
    while (*line != '\0') {
        const char* end = strchr(line, '\n');
        const size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        const std::string clean = Without_Backspaces(std::string(line, len));
        if (pattern.Match(clean.c_str()) == 1)
            return true;
        if (end == nullptr)
            break;
        line = end + 1;
    }
    return false;
}

}  // namespace

int Have_Any_Errors_While_Extracting(const char* output) {
    if (output == nullptr)
        return 0;
    if (Has_Wrong_Password_Line(output))
        return DEREV_ERR_WRONG_PASSWORD;
    for (const char* marker :
         {"Data Error in encrypted file", "Wrong password?", "Operation not permitted"})
        if (Contains_Caseless(output, marker))
            return DEREV_ERR_WRONG_PASSWORD;
    // A full disk also leaves damaged entries behind; the full disk is the cause to report.
    if (strstr(output, "Disk quota exceeded") != nullptr)
        return -EDQUOT;
    if (strstr(output, "No space left") != nullptr)
        return -ENOSPC;
    if (strstr(output, "Sub items Errors:") != nullptr ||
        strstr(output, "Can not open file") != nullptr)
        return DEREV_ERR_DAMAGED_ARCHIVE;
    return 0;
}

// ----------------------------------------------------------------------------- name repair

const char* DEREV_Nas_Char_Set(void) {
    static const struct {
        const char* page;
        const char* set;
    } kPages[] = {
        {"ja", "shift_jis"}, {"ko", "euc-kr"}, {"zh-tw", "big5"}, {"zh-cn", "gb2312"},
        {"utf", "utf-8"},    {"ar", "CP437"},  {"cs", "CP437"},   {"da", "CP437"},
        {"de", "CP437"},     {"en", "CP437"},  {"es", "CP437"},   {"fi", "CP437"},
        {"fr", "CP437"},     {"hu", "CP437"},  {"it", "CP437"},   {"no", "CP437"},
        {"nl", "CP437"},     {"ru", "CP437"},  {"sv", "CP437"},   {"tr", "CP437"},
        {"pt", "CP437"},     {"pl", "CP437"},
    };
    T_SECT_NODE* list = nullptr;
    const std::string conf = Nas_Path(DEREV_NAS_CONF);
    Set_Pair_Format(0);
    if (Read_Conf_File(conf.c_str(), &list) != 0)
        return "utf-8";
    char page[64] = "";
    const int rc = Get_Sect_String_Value(list, "Basic", "CodePage", page, sizeof page);
    Release_Sect_List(list);
    if (rc != 0)
        return "utf-8";
    for (const auto& entry : kPages)
        if (strcasecmp(entry.page, page) == 0)
            return entry.set;
    return "utf-8";
}

int Convert_Source_String_From_Target_CharSet_To_Utf8(const char* text, char** out) {
    if (text == nullptr || out == nullptr)
        return -EINVAL;
    const size_t len = strlen(text);
    std::vector<char> buffer(len * 4 + 1);
    if (Code_Convert(DEREV_Nas_Char_Set(), "UTF-8//TRANSLIT", text, len, buffer.data(),
                     buffer.size()) < 0)
        return -EILSEQ;
    *out = strdup(buffer.data());
    return *out != nullptr ? 0 : -ENOMEM;
}

int Is_A_Restore_Name(const char* name, char** out) {
    if (name == nullptr || out == nullptr)
        return -EINVAL;
    std::string bytes;
    bool non_ascii = false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        if (*p < 0x80) {
            bytes.push_back(static_cast<char>(*p));
            continue;
        }
        // C0 and C1 lead only overlong forms of ASCII ("\xC0\xAF" is "/"): never a name's
        // Latin-1 byte, so such a name is left as it is.
        if (*p < 0xC2 || *p > 0xC3 || (p[1] & 0xC0) != 0x80)
            return 0;
        bytes.push_back(static_cast<char>(((*p & 0x03) << 6) | (p[1] & 0x3F)));
        non_ascii = true;
        ++p;
    }
    if (!non_ascii)
        return 0;
    const int rc = Convert_Source_String_From_Target_CharSet_To_Utf8(bytes.c_str(), out);
    if (rc != 0)
        return rc;
    // The repaired name replaces one path component: it must still be one.
    if (strchr(*out, '/') != nullptr || strcmp(*out, ".") == 0 || strcmp(*out, "..") == 0 ||
        **out == '\0') {
        free(*out);
        *out = nullptr;
        return 0;
    }
    return 1;
}

int Get_Dest_Path_Via_Source_Path(_MOVE_FILE_* item) {
    if (item == nullptr || item->source == nullptr)
        return -EINVAL;
    const char* slash = strrchr(item->source, '/');
    if (slash == nullptr)
        return -EINVAL;
    char* repaired = nullptr;
    const int rc = Is_A_Restore_Name(slash + 1, &repaired);
    std::string dest(item->source);
    if (rc == 1)
        dest = std::string(item->source, static_cast<size_t>(slash - item->source + 1)) + repaired;
    free(repaired);
    free(item->destination);
    item->destination = strdup(dest.c_str());
    if (item->destination == nullptr)
        return -ENOMEM;
    return rc == 1 ? 1 : 0;
}

void Release_Move_Item(_MOVE_FILE_* item) {
    if (item == nullptr)
        return;
    free(item->source);
    free(item->destination);
    item->source = nullptr;
    item->destination = nullptr;
}

namespace {

// ----------------------------------------------------------------------------- the tool

struct Run_Identity {
    uid_t uid;
    gid_t gid;
};

// The progress segment of a run, removed when the run ends.
class Progress_Segment {
public:
    Progress_Segment() {
        g_iCmpExtSHMid =
            shmget(static_cast<key_t>(getpid()), DEREV_EXTRACT_SHM_SIZE, IPC_CREAT | 0666);
        error_ = g_iCmpExtSHMid < 0 ? -errno : 0;
    }
    ~Progress_Segment() {
        if (g_iCmpExtSHMid >= 0)
            shmctl(g_iCmpExtSHMid, IPC_RMID, nullptr);
        g_iCmpExtSHMid = -1;
    }
    Progress_Segment(const Progress_Segment&) = delete;
    Progress_Segment& operator=(const Progress_Segment&) = delete;
    int Error() const { return error_; }

private:
    int error_ = 0;
};

// Reads the output until the tool ends, checking it as it comes; a verdict stops the tool.
int Watch_Tool(pid_t pid, int out_fd) {
    std::string kept;
    std::string carry;
    int verdict = 0;
    for (;;) {
        pollfd pfd{out_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, DEREV_EXTRACT_POLL_MS);
        if (ready < 0 && errno != EINTR)
            return -errno;
        if (ready <= 0)
            continue;  // a poll interval without output: look again
        char piece[kPieceLen + 1];
        const ssize_t n = read(out_fd, piece, kPieceLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the tool has closed its output: it has ended
        piece[n] = '\0';
        std::string window = carry + piece;
        if (kept.size() < kOutputKeep)
            kept.append(piece, static_cast<size_t>(n));
        carry = window.size() > kCarryLen ? window.substr(window.size() - kCarryLen) : window;
        verdict = Have_Any_Errors_While_Extracting(window.c_str());
        if (verdict != 0) {
            Stop_a_Process(pid);
            break;
        }
    }
    if (verdict == 0)
        verdict = Have_Any_Errors_While_Extracting(kept.c_str());
    return verdict;
}

// Runs the tool to its end: 0 when it succeeded; the output's verdict; -1 for an error status;
// -156 when it could not be started.
int Run_Tool(const std::vector<std::string>& args, const std::string& cwd,
             const Run_Identity& who) {
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return -errno;
    Unique_Fd out_read(out_pipe[0]);
    Unique_Fd out_write(out_pipe[1]);
    const T_USER_EXEC run{argv.data(), cwd.c_str(), who.uid, who.gid, out_write.get(), 0};
    pid_t pid = 0;
    const int started = User_Exec_Start(&run, &pid);
    if (started == USER_EXEC_NOT_STARTED)
        return DEREV_ERR_TOOL_NOT_STARTED;
    if (started != 0)
        return started;
    g_iChild_pid = pid;
    out_write.reset();
    const int verdict = Watch_Tool(pid, out_read.get());
    int status = 0;
    const int waited = User_Exec_Wait(pid, &status);
    g_iChild_pid = 0;
    if (verdict != 0)
        return verdict;
    if (waited != 0)
        return waited;
    // Some files may have come out, but an error status means the archive was not all there.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return DEREV_ERR_DAMAGED_ARCHIVE;
    return 0;
}

std::vector<std::string> Tool_Args(const std::string& temp_folder, const char* password,
                                   bool overwrite, const std::string& archive,
                                   const std::vector<std::string>& items) {
    std::vector<std::string> args = {DEREV_NICE_PROGRAM, "-n", "10", Nas_Path(DEREV_ARCHIVE_TOOL)};
    if (!temp_folder.empty())
        args.push_back("-o" + temp_folder);
    // "-p" with an empty password keeps the tool from asking for one.
    const bool none = password == nullptr || strcmp(password, DEREV_EXTRACT_NONE) == 0;
    args.push_back(std::string("-p") + (none ? "" : password));
    args.push_back(overwrite ? "-aoa" : "-aos");
    args.push_back("x");
    args.push_back("--");
    args.push_back(archive);
    args.insert(args.end(), items.begin(), items.end());
    return args;
}

bool Has_Extension(const std::string& name, const char* ext) {
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, ext) == 0;
}

// The tar that the first run of a compressed tar leaves behind ("a.tgz", "a.tar.gz",
// "a.tar.bz2", "a.tar.xz" -> "a.tar"), or "" for other archives.
std::string Inner_Tar_Name(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::string();
    if (Has_Extension(name, "tgz"))
        return name.substr(0, dot) + ".tar";
    const std::string inner = name.substr(0, dot);
    if ((Has_Extension(name, "gz") || Has_Extension(name, "bz2") || Has_Extension(name, "xz")) &&
        Has_Extension(inner, "tar"))
        return inner;
    return std::string();
}

struct Temp_Base {
    Unique_Fd fd;
    std::string path;
};

// Where a run's temporary folder may be made, in order: the target volume's temporary folder
// (the NAS's own, opened by its path) when it is on the target's file system, so that what
// comes out is moved by renaming; then the target, walked from its share.
int Temp_Bases(const std::string& target, std::vector<Temp_Base>* bases) {
    int raw = -1;
    const int rc = Owned_Open_Folder(target, &raw);
    if (rc != 0)
        return rc;
    Temp_Base in_target{Unique_Fd(raw), target};
    struct stat target_st {};
    if (fstat(in_target.fd.get(), &target_st) != 0)
        return -errno;
    char volume_tmp[kPathLen] = "";
    const int volume = Get_Volume_Id(target.c_str());
    if (volume > 0 && Get_Temp_Folder_Of_Volume_By_Id(volume, volume_tmp, sizeof volume_tmp) == 0) {
        Temp_Base tmp{Unique_Fd(open(volume_tmp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                      volume_tmp};
        struct stat st {};
        if (tmp.fd && fstat(tmp.fd.get(), &st) == 0 && st.st_dev == target_st.st_dev)
            bases->push_back(std::move(tmp));
    }
    bases->push_back(std::move(in_target));
    return 0;
}

std::string Random_Name(std::random_device& random) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name;
    for (int i = 0; i < 6; ++i)
        name.push_back(kChars[random() % (sizeof kChars - 1)]);
    return name;
}

// Made by root and given to the user (mode 0700), held from its making on.
int Make_Temp_Folder(const std::string& target, const Owned_User& user, Extract_Temp* temp) {
    std::vector<Temp_Base> bases;
    int rc = Temp_Bases(target, &bases);
    std::random_device random;
    for (Temp_Base& base : bases) {
        for (int tries = 0; tries < 100; ++tries) {
            const std::string name = Random_Name(random);
            int fd = -1;
            rc = Owned_Make_Folder(base.fd.get(), name, user, 0700, &fd, &temp->mark);
            if (rc == -EEXIST)
                continue;
            if (rc != 0)
                break;
            temp->base = std::move(base.fd);
            temp->fd.reset(fd);
            temp->name = name;
            temp->user = user;
            temp->path = base.path + "/" + name;
            return 0;
        }
    }
    return rc;
}

// The folder holding rel below dirfd (dirfd itself for a single name), reached without links;
// made for the user where missing when make is set. 0, *parent and *leaf, or the walk's error.
int Open_Parent(int dirfd, const std::string& rel, bool make, const Owned_User& user,
                Unique_Fd* parent, std::string* leaf) {
    const size_t slash = rel.rfind('/');
    *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (slash == std::string::npos) {
        parent->reset(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return *parent ? 0 : -errno;
    }
    const std::string folder = rel.substr(0, slash);
    int fd = -1;
    // Folders made here get what the daemon's file-creation mask left of 0777 before.
    const int rc = make ? Owned_Make_Folders_Below(dirfd, folder, user, 0755, &fd)
                        : Owned_Open_Below(dirfd, folder, &fd);
    parent->reset(fd);
    return rc;
}

// The entry path with every component repaired; empty when nothing needs repair.
std::string Repaired_Path(const std::string& rel) {
    std::string out;
    bool changed = false;
    size_t start = 0;
    while (start <= rel.size()) {
        const size_t slash = rel.find('/', start);
        const size_t end = slash == std::string::npos ? rel.size() : slash;
        const std::string part = rel.substr(start, end - start);
        char* repaired = nullptr;
        if (!part.empty() && Is_A_Restore_Name(part.c_str(), &repaired) == 1 &&
            strchr(repaired, '/') == nullptr && strcmp(repaired, ".") != 0 &&
            strcmp(repaired, "..") != 0 && *repaired != '\0') {
            out += repaired;
            changed = true;
        } else {
            out += part;
        }
        free(repaired);
        if (slash == std::string::npos)
            break;
        out += "/";
        start = end + 1;
    }
    return changed ? out : std::string();
}

// Renames the extracted zip entries whose names were stored in the NAS code page, then
// removes the folders left empty behind them; all below the held temporary folder, an entry
// reached through a link left as it is.
void Repair_Zip_Names(const std::string& archive, const char* password, const Extract_Temp& temp) {
    T_ARCHIVE_ENTRY* entries = nullptr;
    int count = 0;
    const bool none = password == nullptr || strcmp(password, DEREV_EXTRACT_NONE) == 0;
    if (File_Explorer_Compression_List(archive.c_str(), none ? nullptr : password, &entries,
                                       &count) != 0)
        return;
    std::vector<std::string> emptied;
    for (int i = 0; i < count; ++i) {
        const std::string rel = entries[i].path;
        const std::string fixed = Repaired_Path(rel);
        if (fixed.empty() || entries[i].is_folder)
            continue;
        Unique_Fd from;
        Unique_Fd to;
        std::string from_leaf;
        std::string to_leaf;
        if (Open_Parent(temp.fd.get(), rel, false, temp.user, &from, &from_leaf) != 0 ||
            Open_Parent(temp.fd.get(), fixed, true, temp.user, &to, &to_leaf) != 0)
            continue;
        if (renameat2(from.get(), from_leaf.c_str(), to.get(), to_leaf.c_str(), RENAME_NOREPLACE) !=
            0)
            continue;  // an existing destination keeps its entry
        size_t slash = rel.rfind('/');
        while (slash != std::string::npos && slash > 0) {
            emptied.push_back(rel.substr(0, slash));
            slash = rel.rfind('/', slash - 1);
        }
    }
    Release_Compression_List(entries, count);
    // Deepest first; a folder that still holds something stays.
    std::sort(emptied.begin(), emptied.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : emptied) {
        Unique_Fd parent;
        std::string leaf;
        if (Open_Parent(temp.fd.get(), folder, false, temp.user, &parent, &leaf) == 0)
            unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

int Extract_Run(const char* user, const _FILE_EXTRACTING_OP_* op, Extract_Temp* temp) {
    if (user == nullptr || *user == '\0' || op == nullptr || op->folder == nullptr ||
        op->name == nullptr || *op->name == '\0' || strchr(op->name, '/') != nullptr ||
        op->item_count < 0 || (op->item_count > 0 && op->items == nullptr) || temp == nullptr)
        return -EINVAL;
    Owned_User owner{};
    if (Owned_User_Of(user, &owner) != 0)
        return -EINVAL;
    const Run_Identity who{static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)};
    setenv("LANG", "en_US.UTF-8", 0);
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    Progress_Segment segment;
    if (segment.Error() != 0)
        return segment.Error();
    char folder[kPathLen];
    int rc = Get_Phy_Path(op->folder, folder, sizeof folder);
    if (rc != 0)
        return rc;
    const bool has_target = op->target != nullptr && strcmp(op->target, DEREV_EXTRACT_NONE) != 0;
    if (has_target) {
        char target[kPathLen];
        rc = Get_Phy_Path(op->target, target, sizeof target);
        if (rc == 0)
            rc = Make_Temp_Folder(target, owner, temp);
    } else {
        // Extracted in place: what root removes there is removed below the archive's folder.
        int fd = -1;
        rc = Owned_Open_Folder(folder, &fd);
        temp->fd.reset(fd);
        temp->path = folder;
    }
    if (rc != 0)
        return rc;
    const std::string tool_folder = has_target ? temp->path : std::string();
    // Item names go to the tool in runs of at most DEREV_EXTRACT_MAX_ITEMS.
    std::vector<std::vector<std::string>> batches(1);
    for (int i = 0; i < op->item_count; ++i) {
        if (batches.back().size() == DEREV_EXTRACT_MAX_ITEMS)
            batches.emplace_back();
        batches.back().push_back(op->items[i]);
    }
    for (const auto& items : batches) {
        rc = Run_Tool(Tool_Args(tool_folder, op->password, op->overwrite != 0, op->name, items),
                      folder, who);
        if (rc != 0)
            break;
    }
    const std::string tar_name = Inner_Tar_Name(op->name);
    struct stat st {};
    if (rc == 0 && !tar_name.empty() &&
        fstatat(temp->fd.get(), tar_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
        // The first run unpacks the compression layer only; the tar inside is extracted in turn.
        rc = Run_Tool(Tool_Args(tool_folder, DEREV_EXTRACT_NONE, op->overwrite != 0, tar_name, {}),
                      temp->path, who);
        // Below the folder held, wherever its path leads by now.
        if (unlinkat(temp->fd.get(), tar_name.c_str(), 0) != 0 && rc == 0 && errno != ENOENT)
            rc = -errno;
    }
    if (rc == 0 && has_target && Has_Extension(op->name, "zip"))
        Repair_Zip_Names(std::string(folder) + "/" + op->name, op->password, *temp);
    return rc;
}

int Extract_Temp_Remove(Extract_Temp* temp) {
    if (temp == nullptr || temp->name.empty() || !temp->fd)
        return 0;
    const int emptied = Owned_Empty_Folder(temp->fd.get(), temp->user);
    temp->fd.reset();
    const int removed = Owned_Remove_Folder(temp->base.get(), temp->name, temp->mark, temp->user);
    temp->base.reset();
    temp->name.clear();
    return emptied != 0 ? emptied : removed;
}

int File_Explorer_Extract_File_To_Temp_File(const char* user, char* result_folder,
                                            const _FILE_EXTRACTING_OP_* op) {
    Extract_Temp temp;
    const int rc = Extract_Run(user, op, &temp);
    if (result_folder != nullptr)
        snprintf(result_folder, kPathLen, "%s", temp.path.c_str());
    return rc;
}
