// Runs the RSS engine's passes and store writers in a NAS root, as the service daemon and the
// web actions call them, for the process tests:
//   rss-pass update            refresh passes until none is left pending (fetches in flight or
//                              held back by the caps); prints "peak-kib N", the peak memory
//                              they added
//   rss-pass filter            one filter pass; prints "filter N" with its result
//   rss-pass feed-edit JSON    DEREV_RSS_Feed_Edit; prints "edit N"
//   rss-pass feed-delete ID    DEREV_RSS_Feed_Delete; prints "delete N"
//   rss-pass feed-update ID    DEREV_RSS_Feed_Update; prints "refresh N"
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "task-library/formatters.h"
#include "task-library/rss-filter.h"
#include "task-library/rss-store.h"
#include "task-library/rss-update.h"

namespace {

long Peak_KiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    Cx_Init_Formatter();
    if (argc == 2 && strcmp(argv[1], "update") == 0) {
        const long before = Peak_KiB();
        do
            RSS_Module_Update();
        while (RSS_Module_Fetching() > 0);
        printf("peak-kib %ld\n", Peak_KiB() - before);
    } else if (argc == 2 && strcmp(argv[1], "filter") == 0) {
        const int rc = RSS_Filter_Download();
        printf("filter %d\n", rc);
    } else if (argc == 3 && strcmp(argv[1], "feed-edit") == 0) {
        json_object* feed = json_tokener_parse(argv[2]);
        printf("edit %d\n", DEREV_RSS_Feed_Edit(feed));
        json_object_put(feed);
    } else if (argc == 3 && strcmp(argv[1], "feed-delete") == 0) {
        printf("delete %d\n", DEREV_RSS_Feed_Delete(atoi(argv[2])));
    } else if (argc == 3 && strcmp(argv[1], "feed-update") == 0) {
        printf("refresh %d\n", DEREV_RSS_Feed_Update(atoi(argv[2])));
    } else {
        fprintf(stderr,
                "usage: rss-pass update|filter|feed-edit JSON|feed-delete ID|feed-update ID\n");
        return 2;
    }
    return 0;
}
