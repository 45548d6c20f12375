#!/usr/bin/env bash
# Installs what is missing, builds, lays out a NAS root in ./nasroot with a first user and
# session, and serves the CGI program with lighttpd on 127.0.0.1, then prints the address and
# a first request to try. Until the web API exists, the program served is the echo CGI, which
# answers with the parameters and the session it was given.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORAN_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

root="$top/nasroot"
port=${PELLORAN_PORT:-8480}
kit=(/usr/bin/python3 "$top/tests/kit/naskit.py")
pidfile="$root/var/run/lighttpd.pid"

# A server left by an earlier run is stopped by its pid, once it is seen to be lighttpd.
if [[ -f "$pidfile" ]]; then
    old=$(cat "$pidfile")
    if [[ "$old" =~ ^[0-9]+$ && "$(readlink "/proc/$old/exe" 2>/dev/null)" == */lighttpd ]]; then
        kill "$old"
        for _ in $(seq 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$pidfile"
fi

cookie=$("${kit[@]}" layout "$root" --session admin)
program=echo
conf=$("${kit[@]}" lighttpd-conf "$root" --port "$port" \
    --program "$program=$top/$build/tools/echo-cgi/echo-cgi" \
    --lib-dir "$top/$build/nas" --lib-dir "$top/$build/task-library")
lighttpd -f "$conf"

echo "Pelloran is served at http://127.0.0.1:$port/$program (NAS root: $root)"
echo "Session of the administrator 'admin': cookie NAS_SID=$cookie"
echo "Try: curl -s -b 'NAS_SID=$cookie' 'http://127.0.0.1:$port/$program?act=torrent-list'"
echo "Stop: kill \$(cat '$pidfile')"
