// The default answers stand for "no session"; a session installs its own table at start-up.
#include "libcorvex/session-hooks.h"

#include <atomic>

namespace {

const char* noTorrentDir(const cx_session*) {
    return nullptr;
}
bool noTorrentExists(const cx_session*, const uint8_t*) {
    return false;
}
const char* noTorrentFile(cx_session*, const char*) {
    return nullptr;
}
void ignoreTorrentFile(cx_session*, const char*, const char*) {}
bool noDeleteSource(const cx_session*) {
    return false;
}
bool notPaused(const cx_session*) {
    return false;
}
uint16_t noPeerLimit(const cx_session*) {
    return 0;
}
const char* noDownloadDir(const cx_session*) {
    return nullptr;
}
void ignoreFilePriority(cx_torrent*, uint32_t, int8_t) {}
void ignoreFileDLs(cx_torrent*, const uint32_t*, uint32_t, bool) {}

// The entries are positional and must follow the member order of cx_session_hooks. noDeleteSource
// and notPaused share one type, as do noTorrentDir and noDownloadDir, so swapping them would still
// compile.
const cx_session_hooks defaultHooks = {
    noTorrentDir, noTorrentExists, noTorrentFile, ignoreTorrentFile,  noDeleteSource,
    notPaused,    noPeerLimit,     noDownloadDir, ignoreFilePriority, ignoreFileDLs,
};

// The installed table is a copy with the defaults filled in, so a caller never meets NULL.
cx_session_hooks installedHooks;
// Points at the defaults from the start, so a caller that asks before a session has installed its
// table already gets a full one.
std::atomic<const cx_session_hooks*> currentHooks{&defaultHooks};

// F is deduced from all three arguments, so a hook and its default must have the same signature.
template <typename F>
void fill(F& member, F given, F fallback) {
    member = given != nullptr ? given : fallback;
}

}  // namespace

// The acquire pairs with the release stores in cx_sessionHooksSet: a thread that sees the address
// of installedHooks also sees the members filled in before it was stored.
const cx_session_hooks* cx_sessionHooks(void) {
    return currentHooks.load(std::memory_order_acquire);
}

// Copies the function pointers, so the caller's struct need not outlive the call. Each member is
// written anew, so a second install takes nothing over from the first.
void cx_sessionHooksSet(const cx_session_hooks* hooks) {
    if (hooks == nullptr) {
        currentHooks.store(&defaultHooks, std::memory_order_release);
        return;
    }
    const cx_session_hooks& d = defaultHooks;
    cx_session_hooks& h = installedHooks;
    fill(h.torrentDir, hooks->torrentDir, d.torrentDir);
    fill(h.torrentExists, hooks->torrentExists, d.torrentExists);
    fill(h.findTorrentFile, hooks->findTorrentFile, d.findTorrentFile);
    fill(h.setTorrentFile, hooks->setTorrentFile, d.setTorrentFile);
    fill(h.deleteSource, hooks->deleteSource, d.deleteSource);
    fill(h.paused, hooks->paused, d.paused);
    fill(h.peerLimitPerTorrent, hooks->peerLimitPerTorrent, d.peerLimitPerTorrent);
    fill(h.downloadDir, hooks->downloadDir, d.downloadDir);
    fill(h.initFilePriority, hooks->initFilePriority, d.initFilePriority);
    fill(h.initFileDLs, hooks->initFileDLs, d.initFileDLs);
    currentHooks.store(&installedHooks, std::memory_order_release);
}
