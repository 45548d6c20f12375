#!/bin/sh
# The driver adds a .torrent made by mktorrent, prints it as a JSON line once its verification is
# over (--check: on a busy machine it may still be verifying after a fixed wait), and a second run
# loads it from the configuration folder.
set -e
driver="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/config"
head -c 100000 /dev/urandom > "$work/data/payload.bin"
mktorrent -a http://127.0.0.1:1/announce -l 15 -o "$work/payload.torrent" \
    "$work/data/payload.bin" > /dev/null
"$driver" --config-dir "$work/config" --download-dir "$work/downloads" --paused \
    --check "$work/payload.torrent" > "$work/first.txt"
cat "$work/first.txt"
grep -q '"name":"payload.bin"' "$work/first.txt"
grep -q '"activity":0' "$work/first.txt"
grep -q '"sizeWhenDone":100000' "$work/first.txt"
grep -q '"leftUntilDone":100000' "$work/first.txt"
"$driver" --config-dir "$work/config" --paused > "$work/second.txt"
cat "$work/second.txt"
grep -q '"name":"payload.bin"' "$work/second.txt"
[ "$(wc -l < "$work/second.txt")" -eq 1 ]
