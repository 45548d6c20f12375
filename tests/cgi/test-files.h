#pragma once
// Small file helpers shared by the CGI unit tests.
#include <dirent.h>
#include <stdlib.h>

#include <string>

#include "nas/file-io.h"

// The entries of a folder, "." and ".." left out; 0 when it cannot be read.
inline int Count_Files(const std::string& dir) {
    int count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    return count;
}

// The whole file, or "" when it cannot be read.
inline std::string Read_File(const std::string& path) {
    std::string out;
    return Nas_Read_File(path.c_str(), 1 << 30, out) == 0 ? out : std::string();
}

// A new folder "/tmp/<prefix>.XXXXXX", or "" when it cannot be made.
inline std::string Make_Temp_Dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}
