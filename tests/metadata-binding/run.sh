#!/bin/sh
# Runs the parse program on .torrent files made here with mktorrent (and on a broken and an
# empty file, which must fail without leaking), checking that nothing leaks:
#   run.sh PROGRAM asan|valgrind
# asan: the program is built with AddressSanitizer, whose LeakSanitizer fails it on a leak.
# valgrind: a build without sanitizers, run as
#   valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
#       --error-exitcode=99 PROGRAM FILES...
# (what stays reachable at exit is OpenSSL's process-wide state, not a leak).
set -eu
program=$1 mode=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/data/Fotos été/sub"
head -c 100000 /dev/urandom >"$work/data/Fotos été/a b.jpg"
head -c 7000 /dev/urandom >"$work/data/Fotos été/sub/ü.txt"
: >"$work/data/Fotos été/empty"
head -c 40000 /dev/urandom >"$work/data/single.iso"
mktorrent -l 15 -a http://tracker.example.org/announce -a udp://t2.example.org:80 \
    -w http://seed.example.org/x -o "$work/multi.torrent" "$work/data/Fotos été" >/dev/null
mktorrent -l 15 -p -a http://tracker.example.org/announce -o "$work/single.torrent" \
    "$work/data/single.iso" >/dev/null
printf 'd4:infod6:lengthi3e4:name0:12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee' \
    >"$work/nameless.torrent"
printf 'd4:infod6:lengthi-3e4:name1:x12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee' \
    >"$work/negative.torrent"
printf 'd4:info' >"$work/truncated.torrent"
: >"$work/empty.torrent"

set -- "$work/multi.torrent" "$work/single.torrent" "$work/nameless.torrent" \
    "$work/negative.torrent" "$work/truncated.torrent" "$work/empty.torrent"
status=0
case $mode in
    asan) ASAN_OPTIONS=detect_leaks=1 "$program" "$@" || status=$? ;;
    valgrind) valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
        --error-exitcode=99 "$program" "$@" || status=$? ;;
esac
# Three files must fail to parse, and nothing else may go wrong (a leak makes the status other).
if [ "$status" -ne 3 ]; then
    echo "unexpected exit status $status (3 files should have failed, no leak)"
    exit 1
fi
echo "parsed 3, refused 3, no leak ($mode)"
