// Runs the task library's reload hand-shake with the watch-folder daemon as often as asked
// ("dropscout-handshake [count]", default 1) and prints each answer on a line of its own.
#include <stdio.h>
#include <stdlib.h>

#include "task-library/user-settings.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 0; i < count; ++i) {
        printf("%d\n", Set_Dropscout());
        fflush(stdout);
    }
    return 0;
}
