#include "libcorvex/cx-lpd.h"

#include "libcorvex/session.h"

int cx_lpdInit(cx_session* /*session*/, const void* /*address*/) {
    return -1;
}

void cx_lpdUninit(cx_session* /*session*/) {}

bool cx_lpdEnabled(const cx_session* /*session*/) {
    return false;
}
