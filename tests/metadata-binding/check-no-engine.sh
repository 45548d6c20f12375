#!/bin/sh
# Checks from a program's link map that it pulled no engine module out of the torrent library:
#   check-no-engine.sh MAPFILE
# The metadata parser reaches the session only through its table of hooks, so a program that
# parses .torrent files must not drag the session, peers, trackers, DHT or uTP in.
set -eu
map=$1
members=$(grep -o 'libcorvex\.a([^)]*)' "$map" | sed 's/.*(\(.*\))/\1/' | sort -u)
echo "members of libcorvex.a linked in:" $members
engine='^(session|torrent|rpcimpl|rpc-server|peer-mgr|peer-msgs|peer-io|peer-common|handshake|announcer|announcer-http|announcer-udp|web|webseed|cxevent|fdlimit|net|verify|inout|cache|completion|resume|stats|bandwidth|blocklist|port-forwarding|natpmp|upnp|clients|cx-dht|cx-utp|cx-udp|cx-lpd|dht|utp.*)\.cc\.o$'
found=$(printf '%s\n' $members | grep -E "$engine" || true)
if [ -n "$found" ]; then
    echo "engine modules linked in:" $found
    exit 1
fi
echo "no engine module linked in"
