#!/usr/bin/env bash
# Installs what is missing, builds, and starts the whole system in ./nasroot on 127.0.0.1 as the
# NAS's init script would (tools/serve.sh): a NAS root with a first user and session, the
# registration program, the file-handling and service daemons (the service daemon starts the
# watch-folder daemon), lighttpd with the web API (taskcgi); the torrent daemon corvexd (RPC on
# 127.0.0.1:9999 only) is started on demand. Prints the address, a first request to try and the
# command that stops everything; run again, it stops the earlier run's processes first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORAN_TESTS=OFF
cmake --build build/run -j "$(nproc)"
bash tools/serve.sh build/run "$top/nasroot" "${PELLORAN_PORT:-8480}"
