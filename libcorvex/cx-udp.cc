#include "libcorvex/cx-udp.h"

#include "libcorvex/cx-dht.h"
#include "libcorvex/session.h"

void cx_udpInit(cx_session* session) {
    session->udp_port = session->private_peer_port;
    if (session->udp_port == 0)
        return;
    if (session->isDHTEnabled)
        cx_dhtInit(session);
}

void cx_udpUninit(cx_session* session) {
    cx_dhtUninit(session);
    session->udp_port = 0;
}

void cx_udpSetSocketBuffers(cx_session* /*session*/) {}
