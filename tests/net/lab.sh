#!/bin/sh
# Runs a test program inside a new network namespace that has a veth pair with a global IPv4
# (198.18.0.1/15) and a global IPv6 address (2001:db8:1::1/64) and default routes over it.
# Nothing leaves the namespace: the pair's other end is in it too and nothing listens there.
# Exit 77 (skipped) where namespaces cannot be made.
set -e
if [ -z "$NET_LAB_INSIDE" ]; then
    if ! unshare --net true 2>/dev/null; then
        echo "cannot make a network namespace here; skipped"
        exit 77
    fi
    exec unshare --net env NET_LAB_INSIDE=1 sh "$0" "$@"
fi
ip link set lo up
# Ports the kernel picks stay below the ones tests fix (51413, 51888, ...), so that a socket of a
# played peer never takes the port a session is about to listen on.
echo "32768 50999" >/proc/sys/net/ipv4/ip_local_port_range
ip link add lab0 type veth peer name lab1
ip link set lab0 up
ip link set lab1 up
ip addr add 198.18.0.1/15 dev lab0
ip -6 addr add 2001:db8:1::1/64 dev lab0 nodad
ip route add default dev lab0
ip -6 route add default dev lab0
exec "$@"
