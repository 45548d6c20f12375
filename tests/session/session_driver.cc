// Starts a torrent session from a configuration folder, runs it for a while, saves its settings
// and closes it. For trying the session by hand and under other sanitizers:
//   session-driver --config-dir DIR [--seconds N] [--cycles N]
// DHT, local peer discovery and port forwarding stay off unless the folder's settings.json
// switches them on.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libcorvex/bencode.h"
#include "libcorvex/formatter.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

static int usage(const char* name) {
    fprintf(stderr, "usage: %s --config-dir DIR [--seconds N] [--cycles N]\n", name);
    return 2;
}

int main(int argc, char** argv) {
    const char* configDir = nullptr;
    long seconds = 0;
    long cycles = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--config-dir") == 0)
            configDir = argv[i + 1];
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = strtol(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--cycles") == 0)
            cycles = strtol(argv[i + 1], nullptr, 10);
        else
            return usage(argv[0]);
    }
    if (configDir == nullptr || (argc - 1) % 2 != 0 || seconds < 0 || cycles < 1)
        return usage(argv[0]);

    cx_formatter_speed_init(1000, "kB/s", "MB/s", "GB/s", "TB/s");
    cx_formatter_mem_init(1024, "KiB", "MiB", "GiB", "TiB");
    cx_formatter_size_init(1000, "kB", "MB", "GB", "TB");

    for (long n = 0; n < cycles; ++n) {
        cx_benc settings;
        cx_bencInitDict(&settings, 0);
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_DHT_ENABLED, false);
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_LPD_ENABLED, false);
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_PORT_FORWARDING, false);
        if (!cx_sessionLoadSettings(&settings, configDir, "session-driver"))
            fprintf(stderr, "settings.json could not be read; using the defaults\n");
        cx_session* session = cx_sessionInit("session-driver", configDir, false, &settings);
        if (session == nullptr) {
            fprintf(stderr, "the session did not start\n");
            cx_bencFree(&settings);
            return 1;
        }
        printf("session %ld listening on peer port %d\n", n + 1, cx_sessionGetPeerPort(session));
        fflush(stdout);
        cx_wait_msec(seconds * 1000);
        cx_sessionSaveSettings(session, configDir, &settings);
        cx_sessionClose(session);
        cx_bencFree(&settings);
    }
    return 0;
}
