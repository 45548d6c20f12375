#include "libcorvex/verify.h"

#include "libcorvex/torrent.h"

void cx_verifyAdd(cx_torrent* tor, cx_verify_done_func done, void* user_data) {
    cx_torrentSetVerifyState(tor, CX_VERIFY_NONE);
    if (done != nullptr)
        done(tor, false, user_data);
}

// Nothing is ever waiting, so there is nothing to take out or stop.
void cx_verifyRemove(cx_torrent* /*tor*/) {}

void cx_verifyClose(void) {}
