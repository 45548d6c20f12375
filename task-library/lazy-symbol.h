#pragma once
// A shared library opened on the first call of one of its functions, for modules that stand in
// for its functions (lazy-library: libcurl and libmrss; taskcgi's lazy-crypto and lazy-codecs):
// a program that needs a library only for some of its work does not load it at every start.
// Everything here is hidden: a shared library built with it keeps it to itself.
#include <mutex>

#define LAZY_HIDDEN __attribute__((visibility("hidden")))

// One library, opened (RTLD_NOW | RTLD_LOCAL) at most once and never closed: its own state
// (libcurl's global init, libcrypto's providers) lives until the process ends.
struct Lazy_Library {
    const char* file;
    std::once_flag opened;
    void* handle;
};

// The function named in library, which is opened at the first call; nullptr when the library
// cannot be opened or has no such function.
LAZY_HIDDEN void* Lazy_Symbol(Lazy_Library& library, const char* name);

// The same for a library the program cannot do without: what cannot be had ends the process
// with status 127 and a message on standard error, as the dynamic loader ends a program whose
// library is missing. Never nullptr.
LAZY_HIDDEN void* Lazy_Required_Symbol(Lazy_Library& library, const char* name);

// One stand-in for a function of a library the program cannot do without: the definition has
// the header's signature (the compiler refuses any other for a function of C linkage) and calls
// the real function, looked up once (function-local statics start thread-safely).
#define LAZY_REQUIRED(library, result, name, params, args)                           \
    extern "C" LAZY_HIDDEN result name params {                                      \
        static decltype(name)* const real =                                          \
            reinterpret_cast<decltype(name)*>(Lazy_Required_Symbol(library, #name)); \
        return real args;                                                            \
    }
