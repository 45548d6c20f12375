#!/usr/bin/env bash
# Installs what is missing, builds, lays out a NAS root in ./nasroot with a first user and
# session, installs the torrent daemon corvexd there with a first settings.json (taskcgi starts
# it on demand; it serves RPC on 127.0.0.1:9999 only), and serves the web API (taskcgi) with
# lighttpd on 127.0.0.1 (tools/serve.sh), then prints the address and a first request to try.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORAN_TESTS=OFF
cmake --build build/run -j "$(nproc)"
mkdir -p "$top/nasroot"
/usr/bin/python3 tests/kit/naskit.py corvexd "$top/nasroot" --program build/run/corvexd/corvexd
bash tools/serve.sh build/run "$top/nasroot" "${PELLORAN_PORT:-8480}"
