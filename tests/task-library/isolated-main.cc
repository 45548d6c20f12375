// The main of the task library's process tests: each test binary run re-executes itself inside
// its own IPC, PID and mount namespaces, so that shared-memory keys, process lookups by program
// path and pid files are the run's own and everything it started dies with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (getenv("PELLORAN_ISOLATED") == nullptr) {
        setenv("PELLORAN_ISOLATED", "1", 1);
        std::vector<char*> args;
        char unshare[] = "/usr/bin/unshare";
        char ipc[] = "--ipc";
        char pid[] = "--pid";
        char fork[] = "--fork";
        char proc[] = "--mount-proc";
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            perror("readlink");
            return 1;
        }
        self[n] = '\0';
        args = {unshare, ipc, pid, fork, proc, self};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror("unshare");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
