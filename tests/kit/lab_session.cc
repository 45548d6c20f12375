/*
 * Sets up and steers one torrent for a lab program. labSettings prepares the dictionary for a
 * session, labTorrentStart adds the torrent to that session, and labWaitRunning and labAddPeer
 * then work on the torrent it returns, so a null result has to be ruled out first. labStdinClosed
 * stands apart and tells the program when to stop. Nothing is kept between calls: the state is in
 * the objects passed in.
 */
#include "tests/kit/lab_session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libcorvex/peer-mgr.h"
#include "libcorvex/session-settings.h"
#include "libcorvex/session.h"
#include "libcorvex/torrent-ctor.h"
#include "libcorvex/torrent-stats.h"
#include "libcorvex/torrent.h"
#include "libcorvex/utils.h"

void labSettings(cx_benc* settings, const char* configDir, int port, const char* mode) {
    cx_sessionLoadSettings(settings, configDir, nullptr);
    cx_bencDictAddBool(settings, CX_PREFS_KEY_DHT_ENABLED, false);
    cx_bencDictAddBool(settings, CX_PREFS_KEY_LPD_ENABLED, false);
    cx_bencDictAddBool(settings, CX_PREFS_KEY_PORT_FORWARDING, false);
    cx_bencDictAddBool(settings, CX_PREFS_KEY_UTP_ENABLED, false);
    cx_bencDictAddInt(settings, CX_PREFS_KEY_PEER_PORT, port);
    const int encryption = strcmp(mode, "clear") == 0      ? CX_CLEAR_PREFERRED
                           : strcmp(mode, "required") == 0 ? CX_ENCRYPTION_REQUIRED
                                                           : CX_ENCRYPTION_PREFERRED;
    cx_bencDictAddInt(settings, CX_PREFS_KEY_ENCRYPTION, encryption);
    cx_bencDictAddInt(settings, CX_PREFS_KEY_MSGLEVEL, 1);
}

cx_torrent* labTorrentStart(cx_session* session, const char* torrentFile, const char* downloadDir) {
    cx_ctor* ctor = cx_ctorNew(session);
    cx_torrent* tor = nullptr;
    if (cx_ctorSetMetainfoFromFile(ctor, torrentFile) == 0) {
        cx_ctorSetDownloadDir(ctor, CX_FORCE, downloadDir);
        cx_ctorSetPaused(ctor, CX_FORCE, false);
        tor = cx_torrentNew(ctor, nullptr);
    }
    cx_ctorFree(ctor);
    return tor;
}

void labWaitRunning(cx_torrent* tor) {
    for (;;) {
        const int activity = cx_torrentStat(tor)->activity;
        if (activity == CX_STATUS_DOWNLOAD || activity == CX_STATUS_SEED)
            return;
        cx_wait_msec(20);
    }
}

bool labAddPeer(cx_torrent* tor, const char* endpoint) {
    const std::string text = endpoint;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    const long port = strtol(text.c_str() + colon + 1, &end, 10);
    cx_pex pex{};
    // strtol gives 0 for a missing port, which fails the range check; in "6881x" it stops at the
    // x, which fails the end check.
    if (*end != '\0' || port <= 0 || port > 65535 ||
        !cx_address_from_string(&pex.addr, text.substr(0, colon).c_str()))
        return false;
    pex.port = htons(static_cast<uint16_t>(port));
    cx_peerMgrAddPex(tor, CX_PEER_FROM_TRACKER, &pex, -1);
    return true;
}

bool labStdinClosed(void) {
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char buf[256];
    // poll has reported something, so read does not block. It takes up to 256 bytes of pending
    // input, and only end of input or an error counts as closed.
    return read(0, buf, sizeof(buf)) <= 0;
}
