#!/usr/bin/env bash
# Serves a build on 127.0.0.1: lays out the NAS root (with a session of the administrator
# "admin") by the test kit's layout code, starts lighttpd as a daemon with the web API
# (taskcgi), and prints the address and a first request. A server left by an earlier run is
# stopped first.
#   bash tools/serve.sh [BUILD_DIR [NAS_ROOT [PORT]]]   (defaults: build/run, ./nasroot, 8480)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/run}" && pwd)
root=${2:-$top/nasroot}
port=${3:-${PELLORAN_PORT:-8480}}
mkdir -p "$root"
root=$(cd "$root" && pwd)
kit=(/usr/bin/python3 "$top/tests/kit/naskit.py")
pidfile="$root/var/run/lighttpd.pid"

# Stopped by its pid, once that pid is seen to be lighttpd.
if [[ -f "$pidfile" ]]; then
    old=$(cat "$pidfile")
    if [[ "$old" =~ ^[0-9]+$ && "$(readlink "/proc/$old/exe" 2>/dev/null)" == */lighttpd ]]; then
        kill "$old"
        for _ in $(seq 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidfile"
fi

cookie=$("${kit[@]}" layout "$root" --session admin)
program=taskcgi
conf=$("${kit[@]}" lighttpd-conf "$root" --port "$port" \
    --program "$program=$build/web-api/taskcgi" \
    --lib-dir "$build/nas" --lib-dir "$build/task-library")
lighttpd -f "$conf"

echo "Pelloran is served at http://127.0.0.1:$port/$program (NAS root: $root)"
echo "Session of the administrator 'admin': cookie NAS_SID=$cookie"
echo "Try: curl -s -b 'NAS_SID=$cookie' 'http://127.0.0.1:$port/$program?act=torrent-list'"
if [[ ! -x "$root/usr/local/Vantorium/pelloran/bin/corvexd" ]]; then
    echo "Note: the torrent daemon corvexd is not installed in this NAS root yet; torrent actions"
    echo "      try to start it for a few minutes, then answer 5401."
fi
echo "Stop: kill \$(cat '$pidfile')"
