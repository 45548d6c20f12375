// A program built without the binding: loading the library must fail, naming the symbol.
#include <dlfcn.h>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        printf("load failed: %s\n", dlerror());
        return 1;
    }
    printf("loaded\n");
    dlclose(lib);
    return 0;
}
