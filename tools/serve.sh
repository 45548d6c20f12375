#!/usr/bin/env bash
# Starts the whole system from a build on 127.0.0.1, as the NAS's init script would: lays out the
# NAS root (with a session of the administrator "admin") by the test kit's layout code, installs
# the programs into the app's folder, runs the registration program, starts the file-handling
# daemon and the service daemon (which starts the watch-folder daemon), and lighttpd with the web
# API (taskcgi); the torrent daemon corvexd is started on demand. Prints the address, a first
# request and the command that stops everything. What an earlier run started in this NAS root is
# stopped first, by its pid files.
#   bash tools/serve.sh [BUILD_DIR [NAS_ROOT [PORT]]]   (defaults: build/run, ./nasroot, 8480)
#   bash tools/serve.sh --stop [NAS_ROOT]               stops what a run started there
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kit=(/usr/bin/python3 "$top/tests/kit/naskit.py")
app=usr/local/Vantorium/pelloran

# A pid file's process, when it still runs the program expected: a path under the NAS root's
# app folder, or lighttpd. A pid reused by another program is left alone.
pid_of() {
    local file=$1 program=$2 pid exe
    [[ -f "$file" ]] || return 1
    pid=$(head -n 1 "$file")
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
    # A program replaced on disk while it ran shows as "(deleted)": still this root's.
    [[ "$exe" == "$program" || "$exe" == "$program (deleted)" ]] || return 1
    [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]] || return 1
    echo "$pid"
}

# Ends a pid file's process with SIGTERM, and with SIGKILL when it has not ended after the
# seconds given.
stop_one() {
    local file=$1 program=$2 seconds=$3 pid
    if pid=$(pid_of "$file" "$program"); then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq $((seconds * 10))); do
            pid_of "$file" "$program" >/dev/null || break
            sleep 0.1
        done
        if pid_of "$file" "$program" >/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$file"
}

# The service daemon first (it would start the watch-folder daemon again), the torrent daemon
# after the file-handling daemon (which would stop or start it) with time to save its torrents.
stop_all() {
    local root=$1 bin="$1/$app/bin"
    stop_one "$root/var/run/tvk-daemon.pid" "$bin/tvk-daemon" 30
    stop_one "$root/var/run/tvk_watch.pid" "$bin/dropscout" 10
    stop_one "$root/var/run/tvk-file-handle-d.pid" "$bin/tvk-file-handle-d" 10
    stop_one "$root/var/run/derev.pid" "$bin/corvexd" 60
    stop_one "$root/var/run/lighttpd.pid" "$(command -v lighttpd)" 10
}

# Writes the pid file of a daemon that detached itself: the session leader running program.
record_pid() {
    local program=$1 file=$2 pid exe
    for _ in $(seq 100); do
        for pid in $(ls /proc | grep -E '^[0-9]+$'); do
            exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
            [[ "$exe" == "$program" ]] || continue
            if [[ "$(awk '{print $6}' "/proc/$pid/stat" 2>/dev/null)" == "$pid" ]]; then
                printf '%s\n%s\n' "$pid" "$program" > "$file"
                return 0
            fi
        done
        sleep 0.1
    done
    echo "serve.sh: $program did not start" >&2
    return 1
}

if [[ "${1:-}" == "--stop" ]]; then
    root=$(cd "${2:-$top/nasroot}" && pwd)
    stop_all "$root"
    echo "Pelloran stopped (NAS root: $root)"
    exit 0
fi

build=$(cd "${1:-$top/build/run}" && pwd)
root=${2:-$top/nasroot}
port=${3:-${PELLORAN_PORT:-8480}}
mkdir -p "$root"
root=$(cd "$root" && pwd)
bin="$root/$app/bin"

stop_all "$root"

cookie=$("${kit[@]}" layout "$root" --session admin)
"${kit[@]}" corvexd "$root" --program "$build/corvexd/corvexd" > /dev/null
for program in daemons/service/tvk-daemon daemons/watch-folder/dropscout \
               daemons/file-handling/tvk-file-handle-d daemons/utility/utility \
               registration/regsetup; do
    install -m 0755 "$build/$program" "$bin/"
done
# The app's conf file as the package installs it.
conf="$root/$app/etc/tvk.conf"
if [[ ! -f "$conf" ]]; then
    printf '%s\n' "[Pelloran]" "BtPort = 55555" "BtRpcPort = 9999" "EnableAutoRemove = 0" \
        "EnableGuide = 1" "EnableHttpFtpSpeedLimit = 0" "HttpFtpSpeedLimit = 0" \
        "ScheduleDownSpeed = 50" "ScheduleUpSpeed = 50" "EnableSchedule = 0" > "$conf"
fi

run_env=(env "NAS_ROOT=$root" "LD_LIBRARY_PATH=$build/nas:$build/task-library"
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
"${run_env[@]}" "$bin/regsetup" || echo "serve.sh: regsetup answered $? (shares not registered)" >&2
"${run_env[@]}" "$bin/tvk-file-handle-d"
record_pid "$bin/tvk-file-handle-d" "$root/var/run/tvk-file-handle-d.pid"
# The file-handling daemon tells the service daemon "automatic removal off" with SIGILL every
# second while it has nothing to do; started with SIGILL ignored (its handler replaces that),
# the service daemon cannot be killed by one that comes before its handler is in place.
trap '' ILL
"${run_env[@]}" "$bin/tvk-daemon"
trap - ILL
record_pid "$bin/tvk-daemon" "$root/var/run/tvk-daemon.pid"

program=taskcgi
lighttpd_conf=$("${kit[@]}" lighttpd-conf "$root" --port "$port" \
    --program "$program=$build/web-api/taskcgi" \
    --lib-dir "$build/nas" --lib-dir "$build/task-library")
lighttpd -f "$lighttpd_conf"

echo "Pelloran is served at http://127.0.0.1:$port/$program (NAS root: $root)"
echo "Session of the administrator 'admin': cookie NAS_SID=$cookie"
echo "Try: curl -s -b 'NAS_SID=$cookie' 'http://127.0.0.1:$port/$program?act=torrent-list'"
echo "Stop everything: bash '$top/tools/serve.sh' --stop '$root'"
