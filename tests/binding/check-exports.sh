#!/bin/sh
# Checks the variant binding:
#   check-exports.sh LIST LIBCORVEX [--count N] [--baseline PROG] --programs PROG... --libraries LIB...
# Each program's dynamic symbol table defines exactly the names of the list that the torrent
# library defines now; every name not marked "expected" is among them (and with --count, there
# are N of them: the whole interface); each library defines none of them and needs no torrent
# library. Left out of a program's names as not its own: those the baseline program (one built
# without the binding) exports (a statically linked sanitizer runtime's, as clang's), those the
# C++ library it loads defines too (a template instance the program's code also holds is
# exported to stay one), the type information of function types (clang's -fsanitize=function
# emits it) and the linker's own marks of the data's end (lld exports them).
set -eu
list=$1 corvex=$2
shift 2
count=
if [ "${1:-}" = --count ]; then
    count=$2
    shift 2
fi
baseline=
if [ "${1:-}" = --baseline ]; then
    baseline=$2
    shift 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

exported() {
    nm -D --defined-only "$1" | awk 'NF == 3 { print $3 }' | sed 's/@.*//' | sort -u
}
: >"$work/baseline"
if [ -n "$baseline" ]; then
    exported "$baseline" >"$work/baseline"
fi

grep -v '^[[:space:]]*#' "$list" | awk 'NF { print $1 }' | sort -u >"$work/all"
shadowed=$(comm -12 "$work/all" "$work/baseline")
if [ -n "$shadowed" ]; then
    echo "$baseline exports names of the list:"; echo "$shadowed"; exit 1
fi
grep -v '^[[:space:]]*#' "$list" | awk 'NF && $2 != "expected" { print $1 }' | sort -u >"$work/built"
nm --defined-only -g "$corvex" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u >"$work/corvex"
comm -12 "$work/all" "$work/corvex" >"$work/want"

status=0
missing=$(comm -23 "$work/built" "$work/want")
if [ -n "$missing" ]; then
    echo "not built although not marked expected:"; echo "$missing"; status=1
fi

if [ -n "$count" ] && [ "$(wc -l <"$work/want")" -ne "$count" ]; then
    echo "the torrent library defines $(wc -l <"$work/want") names of the list, not $count"
    status=1
fi

mode=
for f in "$@"; do
    case $f in
        --programs) mode=program; continue ;;
        --libraries) mode=library; continue ;;
    esac
    if [ "$mode" = program ]; then
        cxxlib=$(ldd "$f" | awk '$1 ~ /^libstdc\+\+/ { print $3 }')
        { cat "$work/baseline"; [ -z "$cxxlib" ] || exported "$cxxlib"; } | sort -u >"$work/not-own"
        exported "$f" | comm -23 - "$work/not-own" | grep -v -e '^_ZT[IS]F' -e '^__bss_start$' -e '^_edata$' -e '^_end$' \
            >"$work/have" || true
        if ! diff -u "$work/want" "$work/have" >"$work/diff"; then
            echo "$f: exported symbols differ from the list:"; cat "$work/diff"; status=1
        else
            echo "$f: exports the $(wc -l <"$work/want") symbols of the list"
        fi
    else
        exported "$f" >"$work/have"
        both=$(comm -12 "$work/all" "$work/have")
        if [ -n "$both" ]; then
            echo "$f defines variant symbols:"; echo "$both"; status=1
        fi
        if readelf -d "$f" | grep NEEDED | grep -i corvex; then
            echo "$f needs the torrent library"; status=1
        fi
        echo "$f: defines none of the list, needs no torrent library"
    fi
done
exit $status
