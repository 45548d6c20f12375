// Starts and closes torrent sessions and then returns from main, as the torrent daemon does, so
// that the process's exit handlers run right after the last close:
//   session-end-driver --config-dir DIR [--cycles N] [--hold-thread-end]
// With --hold-thread-end the last session's event thread is held at its very end (in a
// thread-local object's destructor, after its function has returned) until the exit handlers
// have begun, or two seconds have passed: what a busy machine does to a thread now and then.
// A thread still ending while the exit handlers run has its OpenSSL state freed under it; the
// driver exits with 3 when the held thread had not ended by the time the last close returned.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "libcorvex/bencode.h"
#include "libcorvex/crypto.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"

namespace {

constexpr int kHoldMsec = 2000;

std::atomic<bool> g_exitBegun{false};
std::atomic<bool> g_holdOver{false};

// Waits in the destructor, which runs as the thread ends, after the thread's own function.
struct HeldEnd {
    ~HeldEnd() {
        for (int waited = 0; waited < kHoldMsec && !g_exitBegun.load(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_holdOver = true;
    }
};

// On the event thread: the held end, and OpenSSL's per-thread state, as a peer handshake makes.
void holdEventThreadEnd(void* /*unused*/) {
    static thread_local HeldEnd held;
    (void)&held;
    (void)cx_cryptoRandInt(1000);
}

// Registered after the session has used OpenSSL, so that it runs before OpenSSL's own exit
// handler: the held thread then ends while the process exits.
void releaseHeldEnd() {
    g_exitBegun = true;
}

int usage(const char* name) {
    fprintf(stderr, "usage: %s --config-dir DIR [--cycles N] [--hold-thread-end]\n", name);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* configDir = nullptr;
    long cycles = 1;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--hold-thread-end") == 0)
            hold = true;
        else if (strcmp(argv[i], "--config-dir") == 0 && i + 1 < argc)
            configDir = argv[++i];
        else if (strcmp(argv[i], "--cycles") == 0 && i + 1 < argc)
            cycles = strtol(argv[++i], nullptr, 10);
        else
            return usage(argv[0]);
    }
    if (configDir == nullptr || cycles < 1)
        return usage(argv[0]);

    for (long n = 1; n <= cycles; ++n) {
        cx_benc settings;
        cx_bencInitDict(&settings, 0);
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_DHT_ENABLED, false);
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_LPD_ENABLED, false);
        cx_bencDictAddBool(&settings, CX_PREFS_KEY_PORT_FORWARDING, false);
        cx_session* session = cx_sessionInit("session-end-driver", configDir, false, &settings);
        if (session == nullptr) {
            fprintf(stderr, "the session did not start\n");
            cx_bencFree(&settings);
            return 1;
        }
        if (hold && n == cycles) {
            cx_sessionRunAndWait(session, holdEventThreadEnd, nullptr);
            atexit(releaseHeldEnd);
        }
        cx_sessionClose(session);
        cx_bencFree(&settings);
    }
    if (hold && !g_holdOver.load()) {
        fprintf(stderr, "the event thread was still ending when the last session had closed\n");
        return 3;
    }
    return 0;
}
