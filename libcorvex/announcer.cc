#include "libcorvex/announcer.h"

#include "libcorvex/announcer-udp.h"
#include "libcorvex/crypto.h"
#include "libcorvex/session.h"

enum { MAX_CONCURRENT_TASKS = 48 };

struct cx_announcer {
    cx_session* session;
    int slotsAvailable;
    int key;  // sent with every announce
};

void cx_announcerInit(cx_session* session) {
    session->announcer =
        new cx_announcer{session, MAX_CONCURRENT_TASKS, cx_cryptoRandInt(2147483647)};
}

void cx_announcerClose(cx_session* session) {
    cx_tracker_udp_start_shutdown(session);
    delete session->announcer;
    session->announcer = nullptr;
}
