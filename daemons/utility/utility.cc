// utility: the app's automatic-removal and schedule tool, run by the service daemon once a
// second while automatic removal is switched on ("utility auto_remove_task", then "utility
// set_schedule"). It stands in for the NAS's own tool of that name.
#include <stdio.h>
#include <string.h>

#include "daemons/utility/alt-schedule.h"
#include "daemons/utility/auto-remove.h"
#include "task-library/formatters.h"

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "auto_remove_task") == 0) {
        Cx_Init_Formatter();
        return Auto_Remove_Tasks() < 0 ? 1 : 0;
    }
    if (argc == 2 && strcmp(argv[1], "set_schedule") == 0)
        return Apply_Schedule() < 0 ? 1 : 0;
    fprintf(stderr, "usage: %s auto_remove_task | set_schedule\n", argv[0]);
    return 2;
}
