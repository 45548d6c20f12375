#!/usr/bin/env bash
# tools/check-format.sh on a git tree of its own: it must name exactly the tracked C++ files that
# clang-format would change (a name with a space too), ignore untracked ones, and pass once they
# are formatted. Usage: check_format_test.sh CHECK_SCRIPT CLANG_FORMAT_FILE
set -euo pipefail
check=$1
style=$2
command -v clang-format-14 >/dev/null && command -v git >/dev/null || {
    echo "SKIP: clang-format-14 or git missing"
    exit 77
}
tree=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$tree" "$out"' EXIT
cd "$tree"
git init -q .
cp "$style" .clang-format

fail() {
    echo "FAIL: $*" >&2
    echo "--- its output:" >&2
    cat "$out" >&2
    exit 1
}

printf 'int good(int a) {\n    return a + 1;\n}\n' >good.cc
printf 'int  bad( int a ){return a;}\n' >bad.h
mkdir "sub dir"
printf 'struct S{int x;};\n' >"sub dir/spaced.cc"
printf 'static  const int k=1;\n' >rfc.inc
printf 'int   untracked;\n' >untracked.cc
git add good.cc bad.h "sub dir/spaced.cc" rfc.inc

status=0
bash "$check" "$tree" >"$out" 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "passed with three files unformatted"
for f in bad.h "sub dir/spaced.cc" rfc.inc; do
    grep -qxF "  $f" "$out" || fail "did not name $f"
done
! grep -qF "good.cc" "$out" || fail "named the formatted good.cc"
! grep -qF "untracked.cc" "$out" || fail "named the untracked untracked.cc"

clang-format-14 -i bad.h "sub dir/spaced.cc" rfc.inc
status=0
bash "$check" "$tree" >"$out" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "failed on a formatted tree (the untracked file is not ours to check)"
echo "PASS"
