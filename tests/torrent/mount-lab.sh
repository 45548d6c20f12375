#!/bin/sh
# Runs the rest of the command line in a mount namespace of its own (mounts made by the test stay
# inside it); without one the command runs as it is and its mount tests skip themselves.
if [ -z "$MOUNT_LAB_INSIDE" ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private env MOUNT_LAB_INSIDE=1 sh "$@"
fi
exec sh "$@"
