#!/usr/bin/env bash
# Runs one fuzz target for a long time (not part of CI):
#   bash tools/fuzz-long.sh NAME [SECONDS] [extra libFuzzer flags...]
# NAME is fuzz/NAME.cc; SECONDS defaults to 3600. The growing corpus is kept in
# build/fuzz-long/corpus/NAME (the seeds in fuzz/corpus/NAME are read, never written), crash
# inputs land in build/fuzz-long/artifacts/NAME/. Set PELLORAN_FUZZ_JOBS to run several workers.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
name=${1:?usage: bash tools/fuzz-long.sh NAME [SECONDS] [libFuzzer flags...]}
seconds=${2:-3600}
shift $(( $# >= 2 ? 2 : 1 ))
[[ -f "fuzz/$name.cc" ]] || { echo "fuzz-long: no fuzz/$name.cc" >&2; exit 2; }

build=build/fuzz-long
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPELLORAN_FUZZ=ON >/dev/null
cmake --build "$build" --target "fuzz-$name"

corpus="$build/corpus/$name"
artifacts="$build/artifacts/$name"
mkdir -p "$corpus" "$artifacts" "fuzz/corpus/$name"
parallel=()
jobs=${PELLORAN_FUZZ_JOBS:-1}
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz-long: $name for ${seconds}s, corpus $corpus, crashes in $artifacts/"
"$build/fuzz/fuzz-$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${parallel[@]}" -artifact_prefix="$artifacts/" "$@" \
    "$corpus" "fuzz/corpus/$name"
