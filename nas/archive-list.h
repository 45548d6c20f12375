#pragma once
// The entries of an archive, listed by the NAS's archive tool "/usr/builtin/bin/7z" (under
// the NAS root), run by argument vector: the archive's name never meets a shell.
#ifdef __cplusplus
extern "C" {
#endif

typedef struct _T_ARCHIVE_ENTRY_ {
    char* path;  // as stored, relative, "/" between components
    unsigned long long size;
    int is_folder;
} T_ARCHIVE_ENTRY;

// Lists the archive's entries in archive order: 0, *entries and *count (free with
// Release_Compression_List). Entries whose path is absolute or has an empty, "." or ".."
// component are left out: nothing an archive holds may name a place outside the folder it
// is extracted to. password may be NULL. -22 bad argument; -2 no such archive; -8 the tool
// cannot be run; -5 the tool failed (damaged archive, wrong password); -7 the listing is too
// large (over 64 MiB or 1000000 entries); -12 no memory.
int File_Explorer_Compression_List(const char* archive, const char* password,
                                   T_ARCHIVE_ENTRY** entries, int* count);
void Release_Compression_List(T_ARCHIVE_ENTRY* entries, int count);

#ifdef __cplusplus
}
#endif
