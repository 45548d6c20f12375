#include "libcorvex/announcer-udp.h"

#include "libcorvex/session.h"

void cx_tracker_udp_upkeep(cx_session* /*session*/) {}

bool cx_tracker_udp_is_idle(const cx_session* session) {
    return session->announcer_udp == nullptr;
}

void cx_tracker_udp_start_shutdown(cx_session* /*session*/) {}

void cx_tracker_udp_close(cx_session* session) {
    session->announcer_udp = nullptr;
}

bool tau_handle_message(cx_session* /*session*/, const uint8_t* /*msg*/, size_t /*msglen*/) {
    return false;
}
