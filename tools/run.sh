#!/usr/bin/env bash
# Installs what is missing, builds, lays out a NAS root in ./nasroot and serves the web API
# with lighttpd on 127.0.0.1, then prints the address and a first request to try.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORAN_TESTS=OFF
cmake --build build/run -j "$(nproc)"

root="$top/nasroot"
port=${PELLORAN_PORT:-8480}
cgi="$root/usr/local/Vantorium/pelloran/cgi"
mkdir -p "$cgi" "$root/tmp" "$root/var/run" "$root/etc"
install -m 0755 build/run/web-api/taskcgi "$cgi/taskcgi"

conf="$root/etc/lighttpd.conf"
cat > "$conf" <<CONF
server.modules = ("mod_cgi", "mod_setenv")
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$cgi"
server.pid-file = "$root/var/run/lighttpd.pid"
server.errorlog = "$root/tmp/lighttpd.error.log"
cgi.assign = ("taskcgi" => "")
setenv.add-environment = ("NAS_ROOT" => "$root", "LD_LIBRARY_PATH" => "$top/build/run/nas:$top/build/run/task-library")
CONF
if [[ -f "$root/var/run/lighttpd.pid" ]]; then
    kill "$(cat "$root/var/run/lighttpd.pid")" 2>/dev/null || true
    sleep 0.5
fi
lighttpd -f "$conf"
echo "Pelloran is served at http://127.0.0.1:$port/taskcgi (NAS root: $root)"
echo "Try: curl -s 'http://127.0.0.1:$port/taskcgi?act=torrent-list'"
