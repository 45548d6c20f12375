#pragma once
// Whole-file reads and whole-buffer writes, retried on EINTR and short transfers.
#include <stddef.h>

#ifdef __cplusplus
#include <string>

// Reads the whole file into out: 0; -27 when it is larger than max_len; a negative errno.
int Nas_Read_File(const char* path, size_t max_len, std::string& out);

extern "C" {
#endif

// Makes a folder and its missing parents (mkdir -p) with mode (umask applies): 0 or a
// negative errno.
int Nas_Make_Folders(const char* path, unsigned int mode);

// Writes all len bytes: 0 or a negative errno.
int Nas_Write_All(int fd, const void* data, size_t len);

#ifdef __cplusplus
}
#endif
