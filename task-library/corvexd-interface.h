#pragma once
// What the task library fixes about the torrent daemon it drives: where the program lives, how
// it is started and stopped, where it writes its pid, where it serves RPC, the files of its
// settings hand-shake, and the arguments and fields it serves beyond the torrent library's own
// RPC server. Paths are fixed paths; resolve them with Nas_Path before use.

// The program and the way it is started: detached, under the start lock, whenever no process
// runs that program.
#define CX_DAEMON_PROGRAM "/usr/local/Vantorium/pelloran/bin/corvexd"
#define CX_DAEMON_CONFIG_DIR "/usr/local/Vantorium/pelloran/etc"
#define CX_DAEMON_START_ARGS \
    "--config-dir " CX_DAEMON_CONFIG_DIR " --no-watch-dir --logfile /dev/null"
#define CX_DAEMON_START_LOCK "/tmp/cx_exec.lck"
#define CX_DAEMON_PID_FILE "/var/run/derev.pid"
// The app's init script, which starts, stops and reloads the daemon as a service.
#define CX_APP_INIT_SCRIPT "/usr/local/etc/init.d/S01pelloran"

// Its settings file, which the task library reads directly and changes only through
// "session-set" followed by SIGUSR1; the daemon acknowledges the save by creating
// CX_DAEMON_SIGNAL_ACK.
#define CX_DAEMON_SETTINGS_FILE CX_DAEMON_CONFIG_DIR "/settings.json"
#define CX_DAEMON_SIGNAL_ACK "/tmp/cx_signal.lck"

// RPC: HTTP POST to the loopback address.
#define CX_RPC_HOST "127.0.0.1"
#define CX_RPC_PORT 9999
#define CX_RPC_PATH "/corvex/rpc/"
#define CX_RPC_SESSION_HEADER "X-Corvex-Session-Id"

// The ways the daemon is stopped by the other programs.
#define CX_DAEMON_PKILL "pkill corvexd > /dev/null 2>&1"
#define CX_DAEMON_STOP_DAEMON_ARGS \
    "--stop --quiet --exec " CX_DAEMON_PROGRAM " --retry $STOP_TIMEOUT --oknodo"

// Keys the daemon serves beyond the torrent library's server.
// torrent-get fields: the owner, the data's name under its download folder, the active queue
// position (read when present).
#define CX_KEY_USER_NAME "user-name"
#define CX_KEY_ADDRESS "address"
#define CX_KEY_QUEUE_POSITION_ACTIVE "queuePosition_active"
// torrent-add arguments besides "filename", "download-dir" and "files-unwanted".
#define CX_KEY_INCOMPLETE_DIR "incomplete-dir"
#define CX_KEY_INCOMPLETE_DIR_ENABLED "incomplete-dir-enabled"
// torrent-add's answer for a torrent already present, in place of "torrent-added": a dict
// holding the existing torrent's "name".
#define CX_KEY_TORRENT_DUPLICATE "torrent-duplicate"
#define CX_KEY_TORRENT_ADDED "torrent-added"
// Settings keys read straight from the settings file.
#define CX_KEY_DOWNLOAD_QUEUE_SIZE "download-queue-size"
#define CX_KEY_DOWNLOAD_DIR "download-dir"
#define CX_KEY_WATCH_DIR "watch-dir"
#define CX_KEY_WATCH_DIR_ENABLED "watch-dir-enabled"
