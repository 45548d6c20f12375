#include "libcorvex/cx-dht.h"

#include "libcorvex/session.h"

int cx_dhtInit(cx_session* /*session*/) {
    return -1;
}

void cx_dhtUninit(cx_session* /*session*/) {}

bool cx_dhtEnabled(const cx_session* /*session*/) {
    return false;
}

cx_port cx_dhtPort(const cx_session* /*session*/) {
    return 0;
}

cx_dht_status cx_dhtStatus(cx_session* /*session*/, int /*af*/, int* nodes_return) {
    if (nodes_return != nullptr)
        *nodes_return = 0;
    return CX_DHT_STOPPED;
}

const char* cx_dhtPrintableStatus(int status) {
    switch (status) {
        case CX_DHT_STOPPED:
            return "stopped";
        case CX_DHT_BROKEN:
            return "broken";
        case CX_DHT_POOR:
            return "poor";
        case CX_DHT_FIREWALLED:
            return "firewalled";
        case CX_DHT_GOOD:
            return "good";
        default:
            return "???";
    }
}

void cx_dhtUpkeep(cx_session* /*session*/) {}

void cx_dhtCallback(const unsigned char* /*buf*/, int /*buflen*/, sockaddr* /*from*/,
                    int /*fromlen*/, cx_session* /*session*/) {}
