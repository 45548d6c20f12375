#!/bin/sh
# Instructions (callgrind) of the task list for 10,000 torrents against jq sorting and slicing
# the same records: a figure that a loaded machine does not move. The list's count covers
# DEREV_Torrent_Get_List only (RPC client, conversion, sort, walk, texts); jq's covers its whole
# run (parse, sort, slice, print). Run as root:
#   sh bench/task-list/instructions.sh [build/bench/bench/task-list/bench-task-list]
set -eu
bench=${1:-build/bench/bench/task-list/bench-task-list}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
collected() { sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$1"; }
valgrind --tool=callgrind --callgrind-out-file="$work/list.out" \
    --toggle-collect='DEREV_Torrent_Get_List*' "$bench" --once "$work/records.json" \
    2> "$work/list.log"
valgrind --tool=callgrind --callgrind-out-file="$work/jq.out" /usr/bin/jq -c \
    '.arguments.torrents | sort_by(.name | ascii_downcase) | .[0:50]' "$work/records.json" \
    > /dev/null 2> "$work/jq.log"
list=$(collected "$work/list.log")
jq=$(collected "$work/jq.log")
awk -v l="$list" -v j="$jq" \
    'BEGIN { printf "list: %.0f instructions; jq: %.0f instructions; ratio %.3f\n", l, j, l / j }'
