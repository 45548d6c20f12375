#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    fprintf(stderr, "usage: %s (not built yet)\n", argv[0]);
    return 2;
}
