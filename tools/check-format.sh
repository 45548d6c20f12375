#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file differs from what clang-format-14 makes of it
# under the tree's .clang-format. Every C++ file of the tree is our own, so all are checked.
# Usage: check-format.sh [TREE] (default: the tree this script is in).
set -euo pipefail
tree=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$tree"

if ! command -v clang-format-14 >/dev/null; then
    echo "format: clang-format-14 is missing (tools/setup.sh installs it)" >&2
    exit 1
fi

patterns=('*.cc' '*.cpp' '*.c' '*.h' '*.hpp' '*.inc')
# Files in batches, one batch after another: a clang-format per file is far slower, and batches
# run side by side would interleave their reports.
status=0
report=$(git ls-files -z -- "${patterns[@]}" | xargs -0 -r -n 64 \
    clang-format-14 --dry-run -Werror 2>&1) || status=$?
# Each difference is reported as "FILE:LINE:COLUMN: error: ... [-Wclang-format-violations]".
differing=$(grep -- '-Wclang-format-violations' <<<"$report" | cut -d: -f1 | sort -u || true)

if [[ -n "$differing" ]]; then
    {
        echo "format: these files differ from clang-format-14's formatting (.clang-format):"
        while IFS= read -r f; do echo "  $f"; done <<<"$differing"
        echo "format: 'clang-format-14 --dry-run FILE' shows where; 'clang-format-14 -i FILE' fixes it"
    } >&2
    exit 1
fi
if ((status != 0)); then
    # clang-format failed for another reason (an unreadable file, a bad .clang-format).
    printf '%s\n' "$report" >&2
    echo "format: clang-format-14 failed (status $status)" >&2
    exit 1
fi
echo "format: all $(git ls-files -- "${patterns[@]}" | wc -l) tracked C++ files are formatted"
