#!/bin/sh
# The atomic save syncs the temporary file before the rename and the folder after it.
#   save-order.sh VARIANT-TOOL
set -eu
tool=$1
command -v strace >/dev/null || { echo "skipped: strace is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# LeakSanitizer cannot run under ptrace.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -e trace=fsync,rename,renameat,renameat2 -o "$dir/trace" "$tool" save "$dir/state.json" 100
calls=$(grep -oE '^[0-9]+ +(fsync|rename[a-z0-9]*)' "$dir/trace" | awk '{ print $2 }' | tr '\n' ' ')
echo "calls: $calls"
[ "$calls" = "fsync rename fsync " ] || { echo "expected fsync, rename, fsync"; cat "$dir/trace"; exit 1; }
