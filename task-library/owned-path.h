#pragma once
// The one walker of the task library for root processes that act on users' files. A folder is
// reached from its share's folder one component at a time, never through a link; files and
// folders are made, reopened and removed only by one name below a descriptor so reached, never
// by a path checked and then used. Who may create in a folder follows from its owner, group and
// mode alone: the NAS layer has no ACLs. Errors are negative errnos: -2 missing, -13 not
// allowed, -17 the name holds something else, -20 not a folder, -22 bad path or name, -39
// folder not empty, -40 a link.
#include <stdint.h>
#include <sys/types.h>

#include <string>

struct Owned_User {
    int uid;
    int gid;
};

// What identifies a file or folder this process made (device and inode); {0, 0}: none known.
struct Owned_Mark {
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// The NAS user of that name: 0; -2 no such user; -22 bad name; -61 the users file unreadable.
int Owned_User_Of(const char* name, Owned_User* user);

// Opens an absolute real folder path ("/volume1/Download/a", no empty, "." or ".." component)
// from the folder of the share that holds it: 0 and *fd (the caller's to close); -22 a bad
// path or one in no share; -2, -20, -40 for the first component that is missing, not a
// folder or a link.
int Owned_Open_Folder(const std::string& abs_path, int* fd);
// The same below a walked folder, for a relative path of one or more components.
int Owned_Open_Below(int dirfd, const std::string& rel_path, int* fd);

// 0 when the user could create entries in the folder through file sharing: uid 0 always; the
// owner by u+wx, the owner's group by g+wx, others by o+wx. -13 otherwise.
int Owned_May_Create_In(int dirfd, const Owned_User& user);
// Both of the above: 0, -13, or Owned_User_Of's and Owned_Open_Folder's errors.
int Owned_Folder_Writable_By(const char* user, const std::string& abs_path);

// Creates a new file (never one that exists, never through a link) for writing below a
// folder the owner may create in, gives it to the owner with mode: 0, *fd and *mark; -13, -17
// the name is taken, -22, another negative errno.
int Owned_Create_File(int dirfd, const std::string& name, const Owned_User& owner,
                      unsigned int mode, int* fd, Owned_Mark* mark);
// Makes a new folder below dirfd for the owner with mode (an existing one is -17, never
// changed): 0, *fd and *mark; the errors of Owned_Create_File.
int Owned_Make_Folder(int dirfd, const std::string& name, const Owned_User& owner,
                      unsigned int mode, int* fd, Owned_Mark* mark);

// Whether the name below dirfd holds the file (or folder) this process made for the owner:
// with a mark, the same device and inode, owned by the owner (or by this process); with no
// mark, only what an earlier version made for the owner (owner's, mode 0777, a file with one
// link). 0 and *st; -2 missing; -40 a link; -17 anything else.
int Owned_Find(int dirfd, const std::string& name, const Owned_Mark& mark, const Owned_User& owner,
               bool folder, struct stat* st);
// Reopens for writing a file Owned_Find accepts: 0 and *fd; its errors.
int Owned_Reopen_File(int dirfd, const std::string& name, const Owned_Mark& mark,
                      const Owned_User& owner, int* fd);
// Unlinks a file, or removes an empty folder, that Owned_Find accepts: 0; its errors; -39.
int Owned_Remove_File(int dirfd, const std::string& name, const Owned_Mark& mark,
                      const Owned_User& owner);
int Owned_Remove_Folder(int dirfd, const std::string& name, const Owned_Mark& mark,
                        const Owned_User& owner);

// A mark as a store keeps it ("dev:ino"; "" for none) and back (an unreadable text is none).
std::string Owned_Mark_Text(const Owned_Mark& mark);
Owned_Mark Owned_Mark_From_Text(const std::string& text);
bool Owned_Mark_Known(const Owned_Mark& mark);

// Folders listed, made, emptied and moved below walked descriptors (never through a link).
#include <vector>

// The names in a walked folder, without "." and "..": 0 and *names, or a negative errno.
int Owned_List_Names(int dirfd, std::vector<std::string>* names);
// Opens the folder at rel_path below dirfd, making each missing component for the owner with
// mode as Owned_Make_Folder does: 0 and *fd; -40 or -20 for a link or a non-folder on the way;
// Owned_Make_Folder's errors.
int Owned_Make_Folders_Below(int dirfd, const std::string& rel_path, const Owned_User& owner,
                             unsigned int mode, int* fd);
// Removes everything of the owner's inside a walked folder (the folder stays), at most 128
// folders deep: 0, or the first error (-13 for what is another's, -40 for an entry that
// became a link; both left where they are).
int Owned_Empty_Folder(int dirfd, const Owned_User& owner);
// Moves each entry of one walked folder into another by renameat, merging a folder that both
// hold (the source's folder removed once empty). replace: an entry of the destination that is
// not such a folder is replaced; otherwise it is kept and the source's entry stays. 0, or the
// first failed rename's or open's error (the move stops there).
int Owned_Move_Entries(int from_fd, int to_fd, bool replace);
