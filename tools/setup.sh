#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the run need. Runs as root;
# does nothing when all are there already.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev lld
    # the formatting check of tools/test.sh (on the files git tracks)
    clang-format-14 git
    # libraries
    libevent-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libjson-c-dev libminiupnpc-dev
    libnatpmp-dev libmrss0-dev libpcre2-dev libexpat1-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev googletest libbenchmark-dev python3 curl lighttpd p7zip-full
    php-cli mktorrent util-linux iproute2 procps psmisc time strace valgrind tar bzip2 xz-utils
    # locale sources: tests build a comma-decimal locale of their own with localedef
    locales
    # black-box oracle of the magnet link tests (run with /usr/bin/python3); the SHA-1
    # benchmark's reference (openssl speed)
    python3-libtorrent openssl
    # HTTP/FTP task tests: TLS for lighttpd, an FTP server, the multi-download reference
    lighttpd-mod-openssl python3-pyftpdlib aria2
    # the task list benchmark's reference (sorting and slicing the same records)
    jq
    # the web API benchmark's load generator
    wrk
    # the tracker tests' real tracker (HTTP and UDP)
    opentracker
    # black-box peers of the peer lab besides python3-libtorrent and aria2
    rtorrent ctorrent
    # packet captures in a lab peer's namespace when a black-box peer fails with us
    tcpdump
    # the complexity figures of the code (pmccabe)
    pmccabe
    # the busy neighbour of tools/ci-soak.sh
    stress-ng
    # the home router of the port forwarding lab (UPnP and NAT-PMP) with its rule tables, and
    # the UPnP client that lists its mappings
    miniupnpd-nftables nftables miniupnpc
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
