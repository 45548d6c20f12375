#!/bin/sh
# The driver feeds a torrent's pieces from a complete copy while it saves resume files, and is
# killed with SIGKILL at random moments; after each kill a check run loads the torrent from its
# resume file and hashes every piece counted complete: none may fail. ROUNDS (default 20).
set -e
driver="$1"
rounds="${ROUNDS:-20}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/source/killed" "$work/config" "$work/downloads"
head -c 3000000 /dev/urandom > "$work/source/killed/a.bin"
head -c 2000000 /dev/urandom > "$work/source/killed/b.bin"
head -c 1500000 /dev/urandom > "$work/source/killed/c.bin"
mktorrent -a http://127.0.0.1:1/announce -l 16 -o "$work/killed.torrent" \
    "$work/source/killed" > /dev/null
# Nothing may land in the real home folder, whatever the session falls back to.
export HOME="$work/home"
mkdir -p "$HOME"
# Added first without a kill, so every check run has the torrent to load with its folder.
"$driver" --config-dir "$work/config" --download-dir "$work/downloads" --paused \
    "$work/killed.torrent" > /dev/null
i=0
while [ "$i" -lt "$rounds" ]; do
    "$driver" --config-dir "$work/config" --paused --feed "$work/source" \
        --block-delay-us 300 > /dev/null 2>&1 &
    pid=$!
    # 50 to 1049 ms: during start-up, feeding and saving.
    sleep "$(awk -v r="$(od -An -N2 -tu2 /dev/urandom)" 'BEGIN { printf "%.3f", 0.05 + (r % 1000) / 1000 }')"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    "$driver" --config-dir "$work/config" --paused --check > "$work/check.txt"
    cat "$work/check.txt"
    grep -q '"name":"killed"' "$work/check.txt"
    grep -q '"badPieces":0' "$work/check.txt"
    i=$((i + 1))
done
# Fed to the end, the data is whole.
"$driver" --config-dir "$work/config" --paused --feed "$work/source" > /dev/null
"$driver" --config-dir "$work/config" --paused --check > "$work/check.txt"
cat "$work/check.txt"
grep -q '"badPieces":0' "$work/check.txt"
grep -q '"leftUntilDone":0' "$work/check.txt"
cmp "$work/source/killed/a.bin" "$work/downloads/killed/a.bin"
