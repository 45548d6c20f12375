/*
 * Builds the settings dict of a session and keeps it in a JSON file. Loading stacks three layers,
 * each over the one before: the built-in defaults, the caller's values, then the file. Saving
 * stacks the client's values, the file as it stands on disk, then the live values of the running
 * session, which are collected on the event thread. Both directions read the file through one
 * loader that tells a missing file from an unreadable one, because the first is normal and the
 * second must not be overwritten. The type of service travels as text and has its own pair of
 * converters.
 */
#include "libcorvex/session-settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <string>

#include "libcorvex/bencode.h"
#include "libcorvex/log.h"
#include "libcorvex/platform.h"
#include "libcorvex/port-forwarding.h"
#include "libcorvex/session.h"
#include "libcorvex/utils.h"

// Where "blocklist-update" downloads a list from unless the user names another.
static const char DEFAULT_BLOCKLIST_URL[] = "http://list.iblocklist.com/?list=bt_level1";
// The public DHT router the DHT asks for its first nodes when neither its saved nodes nor the
// "dht.bootstrap" file gave it enough. Tests and the run script set it empty.
static const char DEFAULT_DHT_BOOTSTRAP_HOST[] = "router.bittorrent.com";

namespace {

// One name for a type-of-service value. Several names may share a value, as "lowcost" and
// "mincost" share 2, so the order of the table matters when a value is turned back into text.
struct TosWord {
    const char* word;
    int value;
};

// The words of the IP type-of-service bits; the first of a value is the one written back.
constexpr TosWord kTosWords[] = {{"default", 0},     {"lowdelay", 16}, {"throughput", 8},
                                 {"reliability", 4}, {"lowcost", 2},   {"mincost", 2}};

// dir must not be NULL, since a std::string cannot be built from it; both callers settle the
// folder first. A dir that ends in a slash gives a doubled one, which POSIX paths accept.
std::string settingsPath(const char* dir, const char* name) {
    return std::string(dir) + "/" + name;
}

// Loads the settings file as a dict: 0, ENOENT when it does not exist, else the error (a file
// that parses to anything but a dict is EILSEQ). *setme is a dict or empty afterwards.
int loadSettingsFile(cx_benc* setme, const std::string& path) {
    // Success needs both tests: a file holding just [1, 2] is valid JSON and loads with err 0, but
    // it is no dict and so falls through to the failure path.
    const int err = cx_bencLoadFile(setme, CX_FMT_JSON, path.c_str());
    if (err == 0 && cx_bencIsDict(setme))
        return 0;
    // Whatever was loaded is dropped for an empty dict, so callers can free the result without
    // looking at the error first.
    cx_bencFree(setme);
    cx_bencInitDict(setme, 0);
    return err == 0 ? EILSEQ : err;
}

// The two arguments of readLiveSettings, packed because the event thread hands its function a
// single pointer. Neither member is owned here; the dict belongs to the function that waits for
// the answer.
struct LiveSettings {
    cx_session* session;
    cx_benc* dict;
};

// Runs on the event thread while cx_sessionSaveSettings waits, so the dict on that caller's stack
// is still there to be filled.
void readLiveSettings(void* vrequest) {
    auto* request = static_cast<LiveSettings*>(vrequest);
    cx_sessionGetSettings(request->session, request->dict);
}

}  // namespace

// Tries the words first, in any letter case, and then a number. NULL, empty text and text that is
// neither give 0, the same value as "default".
int cx_sessionParseTOS(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    for (const TosWord& w : kTosWords)
        if (strcasecmp(text, w.word) == 0)
            return w.value;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. Text after the
    // digits is ignored, so "8x" gives 8.
    const long value = strtol(text, &end, 0);
    // A number too big for a long gives 0, while one that fits a long is only clamped below: 300
    // becomes 255 and -5 becomes 0.
    if (end == text || errno == ERANGE)
        return 0;
    // The type of service is one byte.
    return value < 0 ? 0 : (value > 255 ? 255 : static_cast<int>(value));
}

// The reverse of cx_sessionParseTOS: 2 becomes "lowcost", the first of its two names, and 3, which
// has no name, becomes "3". Any value from 0 to 255 parses back to itself if buf has room for the
// text. Returns buf, so a call can stand directly as an argument.
const char* cx_sessionFormatTOS(int tos, char* buf, size_t buflen) {
    for (const TosWord& w : kTosWords) {
        if (w.value == tos) {
            cx_strlcpy(buf, w.word, buflen);
            return buf;
        }
    }
    cx_snprintf(buf, buflen, "%d", tos);
    return buf;
}

// Adds the built-in value of each setting to d, which the caller must have initialised as a dict.
// The keys are those of cx_sessionGetSettings except the peer congestion algorithm, which has no
// default here. A new setting usually belongs in both functions, or it will be missing either from
// a fresh start or from the saved file.
void cx_sessionGetDefaultSettings(cx_benc* d) {
    const char* downloadDir = cx_getDefaultDownloadDir();
    // One slot for each of the 64 entries added below; keep the number in step when adding one.
    cx_bencDictReserve(d, 64);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_DOWN_KBps, 50);
    cx_bencDictAddBool(d, CX_PREFS_KEY_ALT_SPEED_ENABLED, false);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_BEGIN, 540);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_DAY, CX_SCHED_ALL);
    cx_bencDictAddBool(d, CX_PREFS_KEY_ALT_SPEED_TIME_ENABLED, false);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_END, 1020);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_UP_KBps, 50);
    // The wildcard addresses of IPv4 and IPv6, meaning every local interface.
    cx_bencDictAddStr(d, CX_PREFS_KEY_BIND_ADDRESS_IPV4, "0.0.0.0");
    cx_bencDictAddStr(d, CX_PREFS_KEY_BIND_ADDRESS_IPV6, "::");
    cx_bencDictAddBool(d, CX_PREFS_KEY_BLOCKLIST_ENABLED, false);
    cx_bencDictAddStr(d, CX_PREFS_KEY_BLOCKLIST_URL, DEFAULT_BLOCKLIST_URL);
    cx_bencDictAddInt(d, CX_PREFS_KEY_MAX_CACHE_SIZE_MB, DEFAULT_CACHE_SIZE_MB);
    cx_bencDictAddStr(d, CX_PREFS_KEY_DHT_BOOTSTRAP_HOST, DEFAULT_DHT_BOOTSTRAP_HOST);
    cx_bencDictAddBool(d, CX_PREFS_KEY_DHT_ENABLED, true);
    cx_bencDictAddStr(d, CX_PREFS_KEY_DOWNLOAD_DIR, downloadDir);
    cx_bencDictAddBool(d, CX_PREFS_KEY_DOWNLOAD_QUEUE_ENABLED, true);
    cx_bencDictAddInt(d, CX_PREFS_KEY_DOWNLOAD_QUEUE_SIZE, 5);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ENCRYPTION, CX_CLEAR_PREFERRED);
    cx_bencDictAddInt(d, CX_PREFS_KEY_IDLE_LIMIT, 30);
    cx_bencDictAddBool(d, CX_PREFS_KEY_IDLE_LIMIT_ENABLED, false);
    // The same folder as the downloads, so the key holds a usable path even though the feature is
    // off by default.
    cx_bencDictAddStr(d, CX_PREFS_KEY_INCOMPLETE_DIR, downloadDir);
    cx_bencDictAddBool(d, CX_PREFS_KEY_INCOMPLETE_DIR_ENABLED, false);
    cx_bencDictAddBool(d, CX_PREFS_KEY_LPD_ENABLED, false);
    cx_bencDictAddInt(d, CX_PREFS_KEY_MSGLEVEL, CX_MSG_INF);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_LIMIT_GLOBAL, CX_DEFAULT_PEER_LIMIT_GLOBAL);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_LIMIT_TORRENT, CX_DEFAULT_PEER_LIMIT_TORRENT);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_PORT, CX_DEFAULT_PEER_PORT);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_PORT_RANDOM_HIGH, 65535);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_PORT_RANDOM_LOW, 49152);
    cx_bencDictAddBool(d, CX_PREFS_KEY_PEER_PORT_RANDOM_ON_START, false);
    // Text rather than a number; cx_sessionParseTOS turns it into 0.
    cx_bencDictAddStr(d, CX_PREFS_KEY_PEER_SOCKET_TOS, "default");
    cx_bencDictAddBool(d, CX_PREFS_KEY_PEX_ENABLED, true);
    cx_bencDictAddStr(d, CX_PREFS_KEY_PIECE_TEMP_DIR, "");
    cx_bencDictAddBool(d, CX_PREFS_KEY_PORT_FORWARDING, true);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PREALLOCATION, CX_PREALLOCATE_SPARSE);
    cx_bencDictAddBool(d, CX_PREFS_KEY_PREFETCH_ENABLED, false);
    cx_bencDictAddBool(d, CX_PREFS_KEY_QUEUE_STALLED_ENABLED, true);
    cx_bencDictAddInt(d, CX_PREFS_KEY_QUEUE_STALLED_MINUTES, 30);
    cx_bencDictAddReal(d, CX_PREFS_KEY_RATIO, 2.0);
    cx_bencDictAddBool(d, CX_PREFS_KEY_RATIO_ENABLED, false);
    cx_bencDictAddBool(d, CX_PREFS_KEY_RENAME_PARTIAL_FILES, true);
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_AUTH_REQUIRED, false);
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_BIND_ADDRESS, "0.0.0.0");
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_ENABLED, false);
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_PASSWORD, "");
    cx_bencDictAddInt(d, CX_PREFS_KEY_RPC_PORT, CX_DEFAULT_RPC_PORT);
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_URL, "/corvex/");
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_USERNAME, "");
    // The RPC bind address above is the wildcard, but this list, enabled by the next line, names
    // only the loopback address.
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_WHITELIST, "127.0.0.1");
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_WHITELIST_ENABLED, true);
    cx_bencDictAddBool(d, CX_PREFS_KEY_SCRAPE_PAUSED_TORRENTS, true);
    cx_bencDictAddBool(d, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_ENABLED, false);
    cx_bencDictAddStr(d, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_FILENAME, "");
    cx_bencDictAddBool(d, CX_PREFS_KEY_SEED_QUEUE_ENABLED, false);
    cx_bencDictAddInt(d, CX_PREFS_KEY_SEED_QUEUE_SIZE, 10);
    cx_bencDictAddInt(d, CX_PREFS_KEY_DSPEED_KBps, 100);
    cx_bencDictAddBool(d, CX_PREFS_KEY_DSPEED_ENABLED, false);
    cx_bencDictAddInt(d, CX_PREFS_KEY_USPEED_KBps, 100);
    cx_bencDictAddBool(d, CX_PREFS_KEY_USPEED_ENABLED, false);
    cx_bencDictAddBool(d, CX_PREFS_KEY_START, true);
    cx_bencDictAddBool(d, CX_PREFS_KEY_TRASH_ORIGINAL, false);
    // An octal literal: the dict holds the integer 18, and that is how it appears in the JSON,
    // which has no octal numbers. As a umask it takes write permission from group and others.
    cx_bencDictAddInt(d, CX_PREFS_KEY_UMASK, 022);
    cx_bencDictAddInt(d, CX_PREFS_KEY_UPLOAD_SLOTS_PER_TORRENT, 14);
    cx_bencDictAddBool(d, CX_PREFS_KEY_UTP_ENABLED, true);
}

// Adds the session's current values to d, an initialised dict. Some are read straight from session
// fields and the others through getters, so it should run where those values change;
// cx_sessionSaveSettings sends it to the event thread for that reason.
void cx_sessionGetSettings(cx_session* s, cx_benc* d) {
    char tos[32];
    const cx_address* v4 = cx_sessionGetPublicAddress(s, CX_AF_INET, nullptr);
    const cx_address* v6 = cx_sessionGetPublicAddress(s, CX_AF_INET6, nullptr);
    // These texts stay in place when the session reports no address for a family, so both bind
    // keys are written either way. Both buffers have the IPv6 length, the longer of the two.
    char v4text[CX_INET6_ADDRSTRLEN] = "0.0.0.0";
    char v6text[CX_INET6_ADDRSTRLEN] = "::";
    if (v4 != nullptr)
        cx_address_to_string_with_buf(v4, v4text, sizeof(v4text));
    if (v6 != nullptr)
        cx_address_to_string_with_buf(v6, v6text, sizeof(v6text));

    // One more than the defaults, for the congestion algorithm.
    cx_bencDictReserve(d, 65);
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_DOWN_KBps, cx_sessionGetAltSpeed_KBps(s, CX_DOWN));
    cx_bencDictAddBool(d, CX_PREFS_KEY_ALT_SPEED_ENABLED, cx_sessionUsesAltSpeed(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_BEGIN, cx_sessionGetAltSpeedBegin(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_DAY, cx_sessionGetAltSpeedDay(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_ALT_SPEED_TIME_ENABLED, cx_sessionUsesAltSpeedTime(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_TIME_END, cx_sessionGetAltSpeedEnd(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_ALT_SPEED_UP_KBps, cx_sessionGetAltSpeed_KBps(s, CX_UP));
    cx_bencDictAddStr(d, CX_PREFS_KEY_BIND_ADDRESS_IPV4, v4text);
    cx_bencDictAddStr(d, CX_PREFS_KEY_BIND_ADDRESS_IPV6, v6text);
    cx_bencDictAddBool(d, CX_PREFS_KEY_BLOCKLIST_ENABLED, cx_blocklistIsEnabled(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_BLOCKLIST_URL, cx_blocklistGetURL(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_MAX_CACHE_SIZE_MB, cx_sessionGetCacheLimit_MB(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_DHT_BOOTSTRAP_HOST, cx_sessionGetDHTBootstrapHost(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_DHT_ENABLED, cx_sessionIsDHTEnabled(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_DOWNLOAD_DIR, cx_sessionGetDownloadDir(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_DOWNLOAD_QUEUE_ENABLED,
                       cx_sessionGetQueueEnabled(s, CX_DOWN));
    cx_bencDictAddInt(d, CX_PREFS_KEY_DOWNLOAD_QUEUE_SIZE, cx_sessionGetQueueSize(s, CX_DOWN));
    cx_bencDictAddInt(d, CX_PREFS_KEY_ENCRYPTION, cx_sessionGetEncryption(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_IDLE_LIMIT, cx_sessionGetIdleLimit(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_IDLE_LIMIT_ENABLED, cx_sessionIsIdleLimited(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_INCOMPLETE_DIR, cx_sessionGetIncompleteDir(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_INCOMPLETE_DIR_ENABLED, cx_sessionIsIncompleteDirEnabled(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_LPD_ENABLED, cx_sessionIsLPDEnabled(s));
    // Takes no session: the message level is shared by the process and is not part of s.
    cx_bencDictAddInt(d, CX_PREFS_KEY_MSGLEVEL, cx_getMessageLevel());
    cx_bencDictAddStr(d, CX_PREFS_KEY_PEER_CONGESTION_ALGORITHM,
                      cx_sessionGetPeerCongestionAlgorithm(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_LIMIT_GLOBAL, cx_sessionGetPeerLimit(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_LIMIT_TORRENT, cx_sessionGetPeerLimitPerTorrent(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_PORT, cx_sessionGetPeerPort(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_PORT_RANDOM_HIGH, s->randomPortHigh);
    cx_bencDictAddInt(d, CX_PREFS_KEY_PEER_PORT_RANDOM_LOW, s->randomPortLow);
    cx_bencDictAddBool(d, CX_PREFS_KEY_PEER_PORT_RANDOM_ON_START,
                       cx_sessionGetPeerPortRandomOnStart(s));
    // Saved as a word where the table has one, such as "lowdelay" for 16, and otherwise as a
    // decimal number. The result points into tos, which lasts until this function returns.
    cx_bencDictAddStr(d, CX_PREFS_KEY_PEER_SOCKET_TOS,
                      cx_sessionFormatTOS(cx_sessionGetPeerSocketTOS(s), tos, sizeof(tos)));
    cx_bencDictAddBool(d, CX_PREFS_KEY_PEX_ENABLED, cx_sessionIsPexEnabled(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_PIECE_TEMP_DIR, cx_sessionGetPieceTempDir(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_PORT_FORWARDING, cx_sessionIsPortForwardingEnabled(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_PREALLOCATION, cx_sessionGetPreallocation(s));
    // An integer, as older files hold it; boolean readers take 0 and 1.
    cx_bencDictAddInt(d, CX_PREFS_KEY_PREFETCH_ENABLED, cx_sessionIsPrefetchEnabled(s) ? 1 : 0);
    cx_bencDictAddBool(d, CX_PREFS_KEY_QUEUE_STALLED_ENABLED, cx_sessionGetQueueStalledEnabled(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_QUEUE_STALLED_MINUTES, cx_sessionGetQueueStalledMinutes(s));
    cx_bencDictAddReal(d, CX_PREFS_KEY_RATIO, cx_sessionGetRatioLimit(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_RATIO_ENABLED, cx_sessionIsRatioLimited(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_RENAME_PARTIAL_FILES,
                       cx_sessionIsIncompleteFileNamingEnabled(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_AUTH_REQUIRED, cx_sessionIsRPCPasswordEnabled(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_BIND_ADDRESS, cx_sessionGetRPCBindAddress(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_ENABLED, cx_sessionIsRPCEnabled(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_PASSWORD, cx_sessionGetRPCPassword(s));
    cx_bencDictAddInt(d, CX_PREFS_KEY_RPC_PORT, cx_sessionGetRPCPort(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_URL, cx_sessionGetRPCUrl(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_USERNAME, cx_sessionGetRPCUsername(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_RPC_WHITELIST, cx_sessionGetRPCWhitelist(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_RPC_WHITELIST_ENABLED, cx_sessionGetRPCWhitelistEnabled(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_SCRAPE_PAUSED_TORRENTS,
                       cx_sessionGetScrapePausedTorrents(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_ENABLED,
                       cx_sessionIsTorrentDoneScriptEnabled(s));
    cx_bencDictAddStr(d, CX_PREFS_KEY_SCRIPT_TORRENT_DONE_FILENAME,
                      cx_sessionGetTorrentDoneScript(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_SEED_QUEUE_ENABLED, cx_sessionGetQueueEnabled(s, CX_UP));
    cx_bencDictAddInt(d, CX_PREFS_KEY_SEED_QUEUE_SIZE, cx_sessionGetQueueSize(s, CX_UP));
    cx_bencDictAddInt(d, CX_PREFS_KEY_DSPEED_KBps, cx_sessionGetSpeedLimit_KBps(s, CX_DOWN));
    cx_bencDictAddBool(d, CX_PREFS_KEY_DSPEED_ENABLED, cx_sessionIsSpeedLimited(s, CX_DOWN));
    cx_bencDictAddInt(d, CX_PREFS_KEY_USPEED_KBps, cx_sessionGetSpeedLimit_KBps(s, CX_UP));
    cx_bencDictAddBool(d, CX_PREFS_KEY_USPEED_ENABLED, cx_sessionIsSpeedLimited(s, CX_UP));
    // The key has the opposite sense to the getter: it is true when new torrents start at once,
    // that is, when the session does not add them paused.
    cx_bencDictAddBool(d, CX_PREFS_KEY_START, !cx_sessionGetPaused(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_TRASH_ORIGINAL, cx_sessionGetDeleteSource(s));
    // Written in decimal, so a mask of 022 is saved as 18.
    cx_bencDictAddInt(d, CX_PREFS_KEY_UMASK, s->umask);
    cx_bencDictAddInt(d, CX_PREFS_KEY_UPLOAD_SLOTS_PER_TORRENT,
                      cx_sessionGetUploadSlotsPerTorrent(s));
    cx_bencDictAddBool(d, CX_PREFS_KEY_UTP_ENABLED, cx_sessionIsUTPEnabled(s));
}

// On entry dict must be an initialised variant, because its old content is freed; if it is not a
// dict, that content is ignored. On return it is a dict the caller owns, even when the result is
// false. The result is false only when a settings file exists but could not be used.
bool cx_sessionLoadSettings(cx_benc* dict, const char* configDir, const char* appName) {
    // The defaults with the caller's values over them become the caller's dict.
    cx_benc merged;
    // Built in a separate variant because the later merge wins: merging the defaults straight into
    // dict would overwrite the caller's values.
    cx_bencInitDict(&merged, 0);
    cx_sessionGetDefaultSettings(&merged);
    if (cx_bencIsDict(dict))
        cx_bencMergeDicts(&merged, dict);
    // The old content must be freed before the assignment below overwrites the only handle to it.
    // After that assignment the storage of merged belongs to *dict, so merged is not freed.
    cx_bencFree(dict);
    *dict = merged;

    // appName matters only here, when the caller names no folder.
    if (configDir == nullptr || *configDir == '\0')
        configDir = cx_getDefaultConfigDir(appName);
    const std::string path = settingsPath(configDir, CX_SETTINGS_FILENAME);
    cx_benc file;
    const int err = loadSettingsFile(&file, path);
    // The file has the last word. With a default download limit of 100, a caller's 200 and 300 in
    // the file, the result is 300; if the file lacks the key, it is 200.
    if (err == 0)
        cx_bencMergeDicts(dict, &file);
    else if (err != ENOENT)
        cx_nerr(nullptr, "Couldn't read \"%1$s\": %2$s", path.c_str(), cx_strerror(err));
    cx_bencFree(&file);
    // No file yet is the normal state of a first start and counts as success, with the defaults
    // and the caller's values in dict.
    return err == 0 || err == ENOENT;
}

// Merges in rising priority: client values, the file on disk, the live session. If a limit is 200
// in clientSettings, 300 in the file and 250 in the session, 250 is saved. A key the session does
// not report keeps the file's value, or else the client's. Nothing is written without a valid
// session or a folder.
void cx_sessionSaveSettings(cx_session* session, const char* configDir,
                            const cx_benc* clientSettings) {
    if (!cx_isSession(session))
        return;
    // Falls back to the folder the session already uses, whereas loading falls back to the default
    // folder of an application name.
    if (configDir == nullptr || *configDir == '\0')
        configDir = cx_sessionGetConfigDir(&session->dirs);
    if (configDir == nullptr)
        return;
    const std::string path = settingsPath(configDir, CX_SETTINGS_FILENAME);

    // Gathers the result apart from clientSettings, which is const and stays unchanged.
    cx_benc top;
    cx_bencInitDict(&top, 0);
    if (clientSettings != nullptr && cx_bencIsDict(clientSettings))
        cx_bencMergeDicts(&top, clientSettings);

    // The file as it is now wins over the values the caller loaded earlier, so that what
    // other programs wrote since is kept; a file we cannot read is kept aside, never lost.
    cx_benc file;
    const int err = loadSettingsFile(&file, path);
    if (err == 0) {
        // A missing file needs no action: top keeps the client's values and the write at the end
        // creates the file.
        cx_bencMergeDicts(&top, &file);
    } else if (err != ENOENT) {
        const std::string bad = settingsPath(configDir, CX_SETTINGS_BAD_FILENAME);
        // Moved away before anything is written, because the save at the end goes to this same
        // path. After a successful move the save continues with the client's and the live values
        // alone.
        if (rename(path.c_str(), bad.c_str()) == 0) {
            cx_nerr(nullptr, "Couldn't read \"%1$s\" (%2$s); kept it as \"%3$s\"", path.c_str(),
                    cx_strerror(err), bad.c_str());
        } else {
            // The unreadable file is still in place, so going on would replace it; leaving it
            // untouched comes before saving. The second error text is the reason the rename
            // failed.
            cx_nerr(nullptr, "Couldn't read \"%1$s\" (%2$s) nor keep it aside (%3$s); not saving",
                    path.c_str(), cx_strerror(err), cx_strerror(errno));
            // This early return skips the frees further down, so both dicts are released here.
            cx_bencFree(&file);
            cx_bencFree(&top);
            return;
        }
    }
    cx_bencFree(&file);

    // The live values are read where they change, on the event thread.
    cx_benc live;
    cx_bencInitDict(&live, 64);
    // The request and the dict it points to live on this stack, so the call below has to finish
    // before this function moves on; a version that only queued the work would leave the event
    // thread with dangling pointers.
    LiveSettings request{session, &live};
    cx_sessionRunAndWait(session, readLiveSettings, &request);
    // Merged last so that a change made while running beats the older value in the file; merged
    // before the file, it would be undone by each save.
    cx_bencMergeDicts(&top, &live);
    cx_bencFree(&live);

    // The same format and path that loadSettingsFile reads, so the next load finds these values.
    cx_bencToFile(&top, CX_FMT_JSON, path.c_str());
    cx_bencFree(&top);
}
