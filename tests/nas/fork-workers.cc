// A stand-in daemon for process lookups: leads its own process group, forks three workers
// that run the same program, prints its pid and waits to be killed.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main() {
    setpgid(0, 0);
    for (int i = 0; i < 3; ++i) {
        if (fork() == 0) {
            for (;;)
                pause();
        }
    }
    printf("%d\n", static_cast<int>(getpid()));
    fflush(stdout);
    for (;;)
        pause();
}
