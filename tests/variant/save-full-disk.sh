#!/bin/sh
# A save into a full file system fails cleanly: an error, the old file intact, no temporary
# file left. Runs in its own mount namespace on a 64 KiB tmpfs (needs root).
#   save-full-disk.sh VARIANT-TOOL
set -eu
# A mount namespace needs root; without it the test is skipped (77).
unshare --mount true 2>/dev/null || { echo "skipped: unshare --mount needs root"; exit 77; }
exec unshare --mount sh -c '
    set -eu
    tool=$1
    dir=$(mktemp -d)
    trap "umount \"$dir\" 2>/dev/null; rmdir \"$dir\"" EXIT
    mount -t tmpfs -o size=64k tmpfs "$dir"
    "$tool" save "$dir/state.json" 1000
    before=$(cat "$dir/state.json")
    if "$tool" save "$dir/state.json" 300000; then
        echo "a save that cannot fit reported success"; exit 1
    fi
    left=$(ls -A "$dir")
    [ "$left" = state.json ] || { echo "left behind: $left"; exit 1; }
    [ "$(cat "$dir/state.json")" = "$before" ] || { echo "the old file changed"; exit 1; }
    echo "full disk: save failed cleanly, old file kept, no temporary file"
' sh "$1"
