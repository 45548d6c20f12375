#pragma once
// The session's settings: one flat dict of 64 keys built from the built-in defaults, the
// caller's values and "settings.json" in the configuration folder, and written back to that file
// on request. Keys this library does not know (such as the daemon's "watch-dir") survive a save.
#include <stddef.h>

#include "libcorvex/variant-interface.h"

struct cx_session;

#define CX_PREFS_KEY_ALT_SPEED_ENABLED "alt-speed-enabled"
#define CX_PREFS_KEY_ALT_SPEED_UP_KBps "alt-speed-up"
#define CX_PREFS_KEY_ALT_SPEED_DOWN_KBps "alt-speed-down"
#define CX_PREFS_KEY_ALT_SPEED_TIME_BEGIN "alt-speed-time-begin"
#define CX_PREFS_KEY_ALT_SPEED_TIME_ENABLED "alt-speed-time-enabled"
#define CX_PREFS_KEY_ALT_SPEED_TIME_END "alt-speed-time-end"
#define CX_PREFS_KEY_ALT_SPEED_TIME_DAY "alt-speed-time-day"
#define CX_PREFS_KEY_BIND_ADDRESS_IPV4 "bind-address-ipv4"
#define CX_PREFS_KEY_BIND_ADDRESS_IPV6 "bind-address-ipv6"
#define CX_PREFS_KEY_BLOCKLIST_ENABLED "blocklist-enabled"
#define CX_PREFS_KEY_BLOCKLIST_URL "blocklist-url"
#define CX_PREFS_KEY_MAX_CACHE_SIZE_MB "cache-size-mb"
#define CX_PREFS_KEY_DHT_BOOTSTRAP_HOST "dht-bootstrap-host"
#define CX_PREFS_KEY_DHT_ENABLED "dht-enabled"
#define CX_PREFS_KEY_DOWNLOAD_DIR "download-dir"
#define CX_PREFS_KEY_DOWNLOAD_QUEUE_ENABLED "download-queue-enabled"
#define CX_PREFS_KEY_DOWNLOAD_QUEUE_SIZE "download-queue-size"
#define CX_PREFS_KEY_ENCRYPTION "encryption"
#define CX_PREFS_KEY_IDLE_LIMIT "idle-seeding-limit"
#define CX_PREFS_KEY_IDLE_LIMIT_ENABLED "idle-seeding-limit-enabled"
#define CX_PREFS_KEY_INCOMPLETE_DIR "incomplete-dir"
#define CX_PREFS_KEY_INCOMPLETE_DIR_ENABLED "incomplete-dir-enabled"
#define CX_PREFS_KEY_LPD_ENABLED "lpd-enabled"
#define CX_PREFS_KEY_MSGLEVEL "message-level"
#define CX_PREFS_KEY_PEER_CONGESTION_ALGORITHM "peer-congestion-algorithm"
#define CX_PREFS_KEY_PEER_LIMIT_GLOBAL "peer-limit-global"
#define CX_PREFS_KEY_PEER_LIMIT_TORRENT "peer-limit-per-torrent"
#define CX_PREFS_KEY_PEER_PORT "peer-port"
#define CX_PREFS_KEY_PEER_PORT_RANDOM_HIGH "peer-port-random-high"
#define CX_PREFS_KEY_PEER_PORT_RANDOM_LOW "peer-port-random-low"
#define CX_PREFS_KEY_PEER_PORT_RANDOM_ON_START "peer-port-random-on-start"
#define CX_PREFS_KEY_PEER_SOCKET_TOS "peer-socket-tos"
#define CX_PREFS_KEY_PEX_ENABLED "pex-enabled"
#define CX_PREFS_KEY_PIECE_TEMP_DIR "piece-temp-dir"
#define CX_PREFS_KEY_PORT_FORWARDING "port-forwarding-enabled"
#define CX_PREFS_KEY_PREALLOCATION "preallocation"
#define CX_PREFS_KEY_PREFETCH_ENABLED "prefetch-enabled"
#define CX_PREFS_KEY_QUEUE_STALLED_ENABLED "queue-stalled-enabled"
#define CX_PREFS_KEY_QUEUE_STALLED_MINUTES "queue-stalled-minutes"
#define CX_PREFS_KEY_RATIO "ratio-limit"
#define CX_PREFS_KEY_RATIO_ENABLED "ratio-limit-enabled"
#define CX_PREFS_KEY_RENAME_PARTIAL_FILES "rename-partial-files"
#define CX_PREFS_KEY_RPC_AUTH_REQUIRED "rpc-authentication-required"
#define CX_PREFS_KEY_RPC_BIND_ADDRESS "rpc-bind-address"
#define CX_PREFS_KEY_RPC_ENABLED "rpc-enabled"
#define CX_PREFS_KEY_RPC_PASSWORD "rpc-password"
#define CX_PREFS_KEY_RPC_PORT "rpc-port"
#define CX_PREFS_KEY_RPC_URL "rpc-url"
#define CX_PREFS_KEY_RPC_USERNAME "rpc-username"
#define CX_PREFS_KEY_RPC_WHITELIST "rpc-whitelist"
#define CX_PREFS_KEY_RPC_WHITELIST_ENABLED "rpc-whitelist-enabled"
#define CX_PREFS_KEY_SCRAPE_PAUSED_TORRENTS "scrape-paused-torrents-enabled"
#define CX_PREFS_KEY_SCRIPT_TORRENT_DONE_ENABLED "script-torrent-done-enabled"
#define CX_PREFS_KEY_SCRIPT_TORRENT_DONE_FILENAME "script-torrent-done-filename"
#define CX_PREFS_KEY_SEED_QUEUE_ENABLED "seed-queue-enabled"
#define CX_PREFS_KEY_SEED_QUEUE_SIZE "seed-queue-size"
#define CX_PREFS_KEY_DSPEED_KBps "speed-limit-down"
#define CX_PREFS_KEY_DSPEED_ENABLED "speed-limit-down-enabled"
#define CX_PREFS_KEY_USPEED_KBps "speed-limit-up"
#define CX_PREFS_KEY_USPEED_ENABLED "speed-limit-up-enabled"
#define CX_PREFS_KEY_START "start-added-torrents"
#define CX_PREFS_KEY_TRASH_ORIGINAL "trash-original-torrent-files"
#define CX_PREFS_KEY_UMASK "umask"
#define CX_PREFS_KEY_UPLOAD_SLOTS_PER_TORRENT "upload-slots-per-torrent"
#define CX_PREFS_KEY_UTP_ENABLED "utp-enabled"

enum {
    CX_DEFAULT_PEER_PORT = 51413,
    CX_DEFAULT_RPC_PORT = 9091,
    CX_DEFAULT_PEER_LIMIT_GLOBAL = 240,
    CX_DEFAULT_PEER_LIMIT_TORRENT = 60
};

// The name of the settings file, and of where a file that does not parse is kept.
#define CX_SETTINGS_FILENAME "settings.json"
#define CX_SETTINGS_BAD_FILENAME "settings.json.bad"

// Adds the 63 default keys (all but "peer-congestion-algorithm") to dict.
void cx_sessionGetDefaultSettings(cx_benc* dict);
// Adds all 64 keys with the session's live values to dict.
void cx_sessionGetSettings(struct cx_session* session, cx_benc* dict);
// The defaults, with dict's values over them, with the file's values over those, into dict.
// configDir NULL or empty means the default folder of appName. True when the file was read or
// does not exist; false otherwise, with the defaults and dict's values in dict all the same.
bool cx_sessionLoadSettings(cx_benc* dict, const char* configDir, const char* appName);
// Rewrites "settings.json" in configDir (NULL or empty: the session's folder) with the session's
// live values over the file's current content over clientSettings (may be NULL): keys that other
// programs wrote into the file since it was loaded keep their new values. A file that exists
// but does not parse is first kept as "settings.json.bad".
void cx_sessionSaveSettings(struct cx_session* session, const char* configDir,
                            const cx_benc* clientSettings);

// "peer-socket-tos" text to the type-of-service byte (0-255): the words "default", "lowdelay",
// "throughput", "reliability", "lowcost" and "mincost" in any case, else a number (0x for hex,
// leading 0 for octal); 0 when no digit is read.
int cx_sessionParseTOS(const char* text);
// The type-of-service byte as its word, or its decimal number, into buf.
const char* cx_sessionFormatTOS(int tos, char* buf, size_t buflen);
