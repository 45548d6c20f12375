#!/usr/bin/env bash
# Runs one fuzz target for a long time (not part of CI):
#   bash tools/fuzz-long.sh NAME [SECONDS] [extra libFuzzer flags...]
# NAME is fuzz/NAME.cc; SECONDS defaults to 3600. The growing corpus is kept in
# build/fuzz-long/corpus/NAME (the seeds in fuzz/corpus/NAME are read, never written), crash
# inputs land in build/fuzz-long/artifacts/NAME/. Set PELLORAN_FUZZ_JOBS to run several workers.
# The run takes the environment CTest gives the target (its LSan suppressions), and prints the
# resident memory of the fuzzer and its workers each minute and its peak at the end.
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

# The variables fuzz/CMakeLists.txt sets for the target's test (LSAN_OPTIONS with its
# suppressions), so a long run judges leaks as CI does; the caller's own options come first.
while IFS= read -r setting; do
    var=${setting%%=*}
    value=${setting#*=}
    export "$var=${!var:+${!var}:}$value"
done < <(ctest --test-dir "$build" -R "^fuzz-$name\$" --show-only=json-v1 |
         jq -r '.tests[0].properties[]? | select(.name == "ENVIRONMENT") | .value[]')

corpus="$build/corpus/$name"
artifacts="$build/artifacts/$name"
mkdir -p "$corpus" "$artifacts" "fuzz/corpus/$name"
parallel=()
jobs=${PELLORAN_FUZZ_JOBS:-1}
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
# ASan holds freed blocks back (its quarantine, 256 MiB by default) to catch a use after free.
# A target's objects die with its input, and 16 MiB holds many inputs' frees, so no find is
# lost; the default's full queue only ratchets the resident size up whenever the mix of block
# sizes in it shifts (free blocks of the old sizes stay with the allocator).
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz-long: $name for ${seconds}s, corpus $corpus, crashes in $artifacts/" \
     "(ASAN_OPTIONS=$ASAN_OPTIONS LSAN_OPTIONS=${LSAN_OPTIONS:-})"
"$build/fuzz/fuzz-$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${parallel[@]}" -artifact_prefix="$artifacts/" "$@" \
    "$corpus" "fuzz/corpus/$name" &
fuzzer=$!
trap 'kill "$fuzzer" 2>/dev/null' INT TERM

# Resident KiB of the fuzzer and its workers of -jobs: the processes below it that run the
# same program (not the symbolizer libFuzzer starts to name new functions).
fuzzer_rss_kb() {
    ps -e -o pid=,ppid=,rss=,comm= | awk -v root="$1" '
        { parent[$1] = $2; rss[$1] = $3; comm[$1] = $4 }
        END {
            for (p in parent) {
                q = p
                while (q != root && (q in parent) && q > 1)
                    q = parent[q]
                if (q == root && comm[p] == comm[root])
                    sum += rss[p]
            }
            print sum + 0
        }'
}

# Sampled every 5 s; a minute's figure is the most seen in it. Once the fuzzing time is over,
# the samples are of the way out (final statistics, LSan's leak check at exit), told apart.
start=$SECONDS
minute=1 minute_kb=0 peak_kb=0 exit_kb=0 series=()
while kill -0 "$fuzzer" 2>/dev/null; do
    kb=$(fuzzer_rss_kb "$fuzzer")
    if ((SECONDS - start > seconds)); then
        ((kb > exit_kb)) && exit_kb=$kb
        sleep 1
        continue
    fi
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$fuzzer/status" 2>/dev/null || echo 0)
    ((kb > minute_kb)) && minute_kb=$kb
    ((kb > peak_kb)) && peak_kb=$kb
    ((${hwm:-0} > peak_kb)) && peak_kb=$hwm
    if ((SECONDS - start >= minute * 60)); then
        echo "fuzz-long: rss minute $minute: $((minute_kb / 1024)) MB" >&2
        series+=("$((minute_kb / 1024))")
        minute=$((minute + 1)) minute_kb=0
    fi
    sleep 5
done
status=0
wait "$fuzzer" || status=$?
((minute_kb > 0)) && series+=("$((minute_kb / 1024))")
echo "fuzz-long: $name rss by minute (MB): ${series[*]}" >&2
echo "fuzz-long: $name peak rss while fuzzing: $((peak_kb / 1024)) MB; on the way out:" \
     "$((exit_kb / 1024)) MB; exit status $status" >&2
exit "$status"
