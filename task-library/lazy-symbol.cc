/*
 * Opens a shared library at the first lookup and finds functions in it by name; one lookup answers
 * failure with nullptr, the other by ending the process.
 */
#include "task-library/lazy-symbol.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Ends the process as the dynamic loader ends a program whose library is missing.
[[noreturn]] void Fail(const char* what, const char* detail) {
    fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what,
            detail != nullptr ? detail : "unknown error");
    // Leaves without running exit handlers or static destructors.
    _exit(127);
}

void Open(Lazy_Library& library) {
    // A failed dlopen uses up the flag too: the handle stays null and no later call tries again.
    std::call_once(library.opened,
                   [&library] { library.handle = dlopen(library.file, RTLD_NOW | RTLD_LOCAL); });
}

}  // namespace

void* Lazy_Symbol(Lazy_Library& library, const char* name) {
    Open(library);
    return library.handle != nullptr ? dlsym(library.handle, name) : nullptr;
}

void* Lazy_Required_Symbol(Lazy_Library& library, const char* name) {
    Open(library);
    if (library.handle == nullptr) {
        const std::string what = std::string("cannot open ") + library.file;
        Fail(what.c_str(), dlerror());
    }
    void* symbol = dlsym(library.handle, name);
    if (symbol == nullptr)
        Fail(name, dlerror());
    return symbol;
}
