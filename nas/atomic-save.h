#pragma once
// Saving a file so that a crash at any moment leaves either the old or the new file: the data
// goes to a temporary file in the same folder, is synced, renamed over the old file, and the
// folder is synced. Readers that take no lock never see a torn file.
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces path with len bytes of data. An existing plain file's mode (and owner, where
// allowed) carries over; a new file gets mode 0644. A link at path is replaced, never followed.
// 0 or a negative errno.
int Nas_Save_File_Atomic(const char* path, const void* data, size_t len);

// The same, but the file gets exactly mode (and the caller as its owner) whatever was there
// before: for files only their owner may read.
int Nas_Save_File_Atomic_Mode(const char* path, const void* data, size_t len, mode_t mode);

// Removes the temporary files a crash during a save left in folder; the number removed, or a
// negative errno when the folder cannot be read.
int Nas_Remove_Stray_Temp_Files(const char* folder);

#ifdef __cplusplus
}
#endif
