#pragma once
// One owner for each kind of resource that libnas and its callers hold: a descriptor, a stdio
// file, a malloc'd text, a JSON document (Json_Free), a conf file's section list
// (Release_Sect_List) and a file lock (Get_File_Lock). C++ only.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "nas/conf-file.h"
#include "nas/json-file.h"
#include "nas/lock.h"

struct File_Closer {
    void operator()(FILE* f) const { fclose(f); }
};
using File_Ptr = std::unique_ptr<FILE, File_Closer>;

struct Text_Deleter {
    void operator()(void* p) const { free(p); }
};
using Text_Ptr = std::unique_ptr<char, Text_Deleter>;

struct Json_Deleter {
    void operator()(json_object* obj) const { Json_Free(obj); }
};
using Json_Ptr = std::unique_ptr<json_object, Json_Deleter>;

struct Sect_Deleter {
    void operator()(T_SECT_NODE* list) const { Release_Sect_List(list); }
};
using Sect_Ptr = std::unique_ptr<T_SECT_NODE, Sect_Deleter>;

// A descriptor closed when its owner goes; -1 holds nothing.
class Unique_Fd {
public:
    Unique_Fd() = default;
    explicit Unique_Fd(int fd) : fd_(fd) {}
    ~Unique_Fd() { reset(); }
    Unique_Fd(Unique_Fd&& other) noexcept : fd_(other.release()) {}
    Unique_Fd& operator=(Unique_Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Unique_Fd(const Unique_Fd&) = delete;
    Unique_Fd& operator=(const Unique_Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A file lock held from Take until Release or the owner goes.
class File_Lock_Guard {
public:
    File_Lock_Guard() = default;
    ~File_Lock_Guard() { Release(); }
    File_Lock_Guard(const File_Lock_Guard&) = delete;
    File_Lock_Guard& operator=(const File_Lock_Guard&) = delete;

    // Get_File_Lock's answer: 0 once held, -37 when not held within wait_ms, other negatives.
    // A lock already held is released first.
    int Take(const char* path, int wait_ms) {
        Release();
        const int rc = Get_File_Lock(path, wait_ms, &fd_);
        if (rc != 0)
            fd_ = -1;
        return rc;
    }
    bool Held() const { return fd_ >= 0; }
    void Release() {
        if (fd_ >= 0)
            Release_File_Lock(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};
