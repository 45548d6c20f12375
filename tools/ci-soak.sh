#!/usr/bin/env bash
# Runs CI (.ci/run) several times on a small set of CPUs with a busy neighbour on the same
# CPUs, and prints each run's commit, wall time, failures, slowest tests and how busy the rest of
# the machine was: the way to show that CI holds on a small, busy machine.
#
#   tools/ci-soak.sh [--runs N] [--cpus LIST] [--load WORKERS] [--fresh DIR] [--cold-cache]
#                    [--log-dir DIR] [--tests REGEX]
#
#   --runs N        runs of CI, one after the other (default 3)
#   --cpus LIST     the CPU set for CI and the neighbour, as taskset takes it (default 0,1)
#   --load WORKERS  stress-ng CPU workers on that set beside CI (default: one per CPU; 0: none)
#   --fresh DIR     each run in a clone of the committed HEAD of its own, DIR/run-N (DIR must
#                   not exist), so that no run reuses a build or CTest's record of test times
#                   (ccache still serves what was compiled before, unless --cold-cache)
#   --cold-cache    each run of CI with an empty compiler cache of its own (CCACHE_DIR set to
#                   a new folder, LOG_DIR/run-N.ccache), as on a new machine; a later soak
#                   warm from it: CCACHE_DIR=LOG_DIR/run-N.ccache tools/ci-soak.sh ...
#   --log-dir DIR   where each run's full output goes (default: build/soak of the tree run, or
#                   DIR with --fresh)
#   --tests REGEX   in place of CI, only the CTest tests of build/test (built already) that
#                   match, run as tools/test.sh runs them (-j twice the CPUs, its slowdown and
#                   sanitizer options), e.g. '^(peer-|kit-)' to soak the lab tests together
#
# Exit status 0 when every run passed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

runs=3
cpus=0,1
load=
fresh=
log_dir=
tests=
cold_cache=
while (($#)); do
    case "$1" in
    --runs) runs=$2 ;;
    --cpus) cpus=$2 ;;
    --load) load=$2 ;;
    --fresh) fresh=$2 ;;
    --log-dir) log_dir=$2 ;;
    --tests) tests=$2 ;;
    --cold-cache)
        cold_cache=yes
        shift
        continue
        ;;
    *)
        sed -n '2,23p' "$0" >&2
        exit 2
        ;;
    esac
    shift 2
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "ci-soak: --runs needs a positive number" >&2; exit 2; }

# The CPUs of the set as taskset sees them, so that the default load fills each of them.
ncpus=$(taskset -c "$cpus" nproc)
load=${load:-$ncpus}
[[ "$load" =~ ^[0-9]+$ ]] || { echo "ci-soak: --load needs a number" >&2; exit 2; }
if ((load > 0)) && ! command -v stress-ng >/dev/null; then
    echo "ci-soak: stress-ng is missing (tools/setup.sh installs it)" >&2
    exit 2
fi

if [[ -n "$tests" ]]; then
    [[ -z "$fresh" ]] || { echo "ci-soak: --tests runs the build of this tree, not --fresh" >&2; exit 2; }
    [[ -z "$cold_cache" ]] || { echo "ci-soak: --tests builds nothing: no --cold-cache" >&2; exit 2; }
    [[ -f "$top/build/test/CTestTestfile.cmake" ]] ||
        { echo "ci-soak: --tests needs build/test built (tools/test.sh)" >&2; exit 2; }
fi
if [[ -n "$fresh" ]]; then
    [[ ! -e "$fresh" ]] || { echo "ci-soak: $fresh exists" >&2; exit 2; }
    mkdir -p "$fresh"
    fresh=$(cd "$fresh" && pwd)
    log_dir=${log_dir:-$fresh}
fi
log_dir=${log_dir:-$top/build/soak}
mkdir -p "$log_dir"

neighbour=
stop_neighbour() {
    if [[ -n "$neighbour" ]]; then
        kill "$neighbour" 2>/dev/null || true
        wait "$neighbour" 2>/dev/null || true
        neighbour=
    fi
}
trap stop_neighbour EXIT

# The tests of one run's log that failed, one per line.
failures_of() {
    sed -n '/The following tests FAILED:/,/^Errors while running/p' "$1" |
        grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+[0-9]+ - //' || true
}

# The slowest tests of one run's log: seconds and name, slowest first.
slowest_of() {
    grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$1" |
        sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec.*$/\2 \1/' |
        sort -rn | head -n "${2:-8}" || true
}

# The CPUs of the set, as the kernel reads the list (" 0 1 "), to tell them apart in /proc/stat.
set_list=" $(taskset -c "$cpus" python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))') "

# Busy and all ticks of the CPUs outside the set, summed from /proc/stat.
cpu_ticks() {
    awk -v set="$set_list" '$1 ~ /^cpu[0-9]+$/ && !index(set, " " substr($1, 4) " ") {
        all = 0; for (i = 2; i <= 9; i++) all += $i
        busy += all - $5 - $6; others += all }
        END { print busy + 0, others + 0 }' /proc/stat
}

# How busy the rest of the machine was between two cpu_ticks samples (rounded percent): a soak's
# times say what they say only when it was quiet (the CPUs of a VM share more than their time).
neighbours_line() {
    local b0 o0 b1 o1
    read -r b0 o0 <<<"$1"
    read -r b1 o1 <<<"$2"
    echo "other CPUs busy $((o1 > o0 ? (200 * (b1 - b0) / (o1 - o0) + 1) / 2 : 0)) %"
}

echo "ci-soak: $runs run(s) of ${tests:+the tests matching $tests, not }CI${fresh:+, each in a fresh clone in $fresh,}" \
    "${cold_cache:+with an empty compiler cache each, }on CPUs $cpus ($ncpus) with $load busy worker(s)"
status=0
summary=()
for ((run = 1; run <= runs; run++)); do
    log="$log_dir/run-$run.log"
    tree=$top
    if [[ -n "$fresh" ]]; then
        tree=$fresh/run-$run
        git clone -q --no-hardlinks "$top" "$tree"
    fi
    # The code the run tests, so that its times stand beside a commit ("-dirty": with changes
    # git has not committed).
    commit=$(git -C "$tree" describe --always --dirty --exclude="*" 2>/dev/null || echo "no commit")
    if ((load > 0)); then
        taskset -c "$cpus" stress-ng --cpu "$load" --cpu-method all --quiet --timeout 0 \
            >/dev/null 2>&1 &
        neighbour=$!
    fi
    cache=()
    if [[ -n "$cold_cache" ]]; then
        rm -rf "$log_dir/run-$run.ccache"
        mkdir -p "$log_dir/run-$run.ccache"
        cache=(env CCACHE_DIR="$log_dir/run-$run.ccache")
    fi
    start=$(date +%s)
    ticks=$(cpu_ticks)
    run_status=0
    if [[ -n "$tests" ]]; then
        (cd "$tree/build/test" &&
            PELLORAN_TEST_SLOWDOWN=${PELLORAN_TEST_SLOWDOWN:-$(((8 + ncpus - 1) / ncpus))} \
            ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
            UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
            taskset -c "$cpus" ctest -R "$tests" -j "$((2 * ncpus))" --output-on-failure \
            </dev/null) >"$log" 2>&1 || run_status=$?
    else
        (cd "$tree" && CI=true "${cache[@]}" taskset -c "$cpus" bash .ci/run </dev/null) >"$log" 2>&1 ||
            run_status=$?
    fi
    seconds=$(($(date +%s) - start))
    shared=$(neighbours_line "$ticks" "$(cpu_ticks)")
    stop_neighbour

    failed=$(failures_of "$log")
    ((run_status == 0)) || status=1
    line=$(printf 'run %d (%s): %dm%02ds, exit %d' "$run" "$commit" $((seconds / 60)) \
        $((seconds % 60)) "$run_status")
    if [[ -n "$failed" ]]; then
        line+=", failed: $(echo "$failed" | tr '\n' ' ')"
    fi
    # tools/test.sh's last word: the seconds of set-up, build, fuzz targets and CTest.
    split=$(grep -E '^test: time: ' "$log" | tail -n 1 | sed 's/^test: time: //' || true)
    summary+=("$line${split:+ ($split)}; $shared")
    echo "$line (log: $log)"
    [[ -z "$split" ]] || echo "  split: $split"
    echo "  beside: $shared"
    echo "  slowest tests (seconds):"
    slowest_of "$log" | sed 's/^/    /'
done

echo "ci-soak: summary"
printf '  %s\n' "${summary[@]}"
exit $status
