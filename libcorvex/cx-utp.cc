#include "libcorvex/cx-utp.h"

#include "libcorvex/session.h"

// No uTP timer is made until datagrams are offered to uTP, which nothing does yet.
void cx_utpClose(cx_session* /*session*/) {}

bool cx_utpPacket(const unsigned char* /*buf*/, size_t /*buflen*/, const sockaddr* /*from*/,
                  int /*fromlen*/, cx_session* /*session*/) {
    return false;
}
