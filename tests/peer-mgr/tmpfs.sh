#!/bin/sh
# Runs a command with TMPDIR on a tmpfs of its own, mounted in a mount namespace of its own, so
# that what a session saves there (resume files, each written and synced) costs no disk: a sync
# then never waits on a disk that the other tests keep busy, which would stall the session's
# event thread, and every dial and pulse with it, for as long. Only a fresh folder is mounted
# over, never /tmp itself, which may hold the source and build trees. Runs the command as it is
# where mount namespaces cannot be made.
set -e
if [ -z "$TMPFS_INSIDE" ]; then
    if ! unshare --mount true 2>/dev/null; then
        exec "$@"
    fi
    exec unshare --mount env TMPFS_INSIDE=1 sh "$0" "$@"
fi
dir=$(mktemp -d)
mount -t tmpfs -o size=512m,mode=1777 tmpfs-test "$dir"
status=0
TMPDIR="$dir" "$@" || status=$?
umount "$dir" || true
rmdir "$dir" || true
exit "$status"
