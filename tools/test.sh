#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++ files (tools/check-format.sh),
# builds the tree once with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer (warnings
# are errors), then runs its CTest tests: first the fuzz targets, each on its seeds and on inputs
# mutated from them (fuzz/README.md; the libFuzzer build is tools/fuzz-long.sh's), then the rest.
# Ends with the time each step took.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# Seconds of each step, printed at the end (and on the way out of a failed build).
split=()
step_start=$(date +%s)
step_done() {
    local now
    now=$(date +%s)
    split+=("$1 $((now - step_start)) s")
    step_start=$now
}
print_split() {
    ((${#split[@]})) || return 0
    local IFS=,
    echo "test: time: ${split[*]}" | sed 's/,/, /g'
}
trap print_split EXIT

bash tools/setup.sh

# A formatting difference fails the run but does not stop it: the tests still tell their part.
status=0
format=ok
bash tools/check-format.sh || format=failed
step_done set-up

# As many jobs as the CPUs this process may run on (nproc honours a taskset).
jobs=$(nproc)
# ccache finds what a run in another clone of the tree compiled: paths below the tree are hashed
# relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# The tests' waits were set on eight CPUs: on fewer they stretch by as much (tests/kit/naskit.py
# and tests/kit/slowdown.h read it).
export PELLORAN_TEST_SLOWDOWN=${PELLORAN_TEST_SLOWDOWN:-$(((8 + jobs - 1) / jobs))}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# clang-14 compiles the tree in 60-80 % of GCC 12's time, and lld links its programs (each with
# clang's static sanitizer runtime) in about half the default linker's.
link=-fuse-ld=lld
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_EXE_LINKER_FLAGS=$link -DCMAKE_SHARED_LINKER_FLAGS=$link -DCMAKE_MODULE_LINKER_FLAGS=$link \
    -DPELLORAN_SANITIZE=ON -DPELLORAN_WERROR=ON
# Two compile jobs more than CPUs, as ninja's own default: a job waiting on the disk leaves no
# CPU idle, and on a CPU shared with a busy neighbour the build gets its fair part of the time.
cmake --build build/test -j "$((jobs + 2))"
step_done build

# The fuzz targets work the CPUs all the time, one a CPU; they go first, on their own.
echo "test: fuzz targets: $(cd build/test && ctest -N -L '^fuzz$' | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')"
(cd build/test && ctest -L '^fuzz$' -j "$jobs" --output-on-failure) || status=1
step_done fuzz
# Most other tests wait on daemons, peers and time-outs, so twice as many as CPUs keep them busy
# (lab tests, the heaviest, still run two at a time at most: tests/kit/kit.cmake).
(cd build/test && ctest -LE '^fuzz$' -j "$((2 * jobs))" --output-on-failure) || status=1
step_done CTest
if [[ $format != ok ]]; then
    echo "test: the formatting check failed (its list of files is above the build's output)" >&2
    status=1
fi
exit $status
