#!/bin/sh
# Runs a test program in a network namespace whose default gateway is a second namespace,
# "router", ready for the test to start miniupnpd in (UPnP and NAT-PMP): the router's LAN is
# 198.18.9.0/24 (we are 198.18.9.2) and its WAN a veth pair of its own. miniupnpd takes only a
# public address as the external one, so the WAN holds 11.0.0.1; no route leaves the router and
# nothing is ever sent to that address. Exit 77 (skipped) where namespaces or the router cannot
# be had.
set -e
if [ -z "$ROUTER_LAB_INSIDE" ]; then
    if ! unshare --net --mount true 2>/dev/null || [ ! -x /usr/sbin/miniupnpd ] ||
        ! command -v nft >/dev/null; then
        echo "no namespaces, miniupnpd or nft here; skipped"
        exit 77
    fi
    exec unshare --net --mount env ROUTER_LAB_INSIDE=1 sh "$0" "$@"
fi
mount --make-rprivate /
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip netns add router
ip link set lo up
# Ports the kernel picks stay below the ones tests fix (tests/net/lab.sh).
echo "32768 50999" >/proc/sys/net/ipv4/ip_local_port_range
ip link add lan1 type veth peer name lan0 netns router
ip -n router link add wan0 type veth peer name wan1
ip -n router addr add 198.18.9.1/24 dev lan0
ip -n router addr add 11.0.0.1/24 dev wan0
ip addr add 198.18.9.2/24 dev lan1
ip -n router link set lo up
for dev in lan0 wan0 wan1; do ip -n router link set "$dev" up; done
ip link set lan1 up
ip route add default via 198.18.9.1
ip netns exec router nft -f "$(dirname "$0")/router.nft"
exec "$@"
