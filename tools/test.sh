#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++ files (tools/check-format.sh),
# builds the fuzz targets with clang's libFuzzer and the rest with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors in both), then runs every CTest test of both
# builds: each fuzz target briefly on its seeds and inputs mutated from them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash tools/setup.sh

# A formatting difference fails the run but does not stop it: the tests still tell their part.
status=0
format=ok
bash tools/check-format.sh || format=failed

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

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DPELLORAN_FUZZ=ON -DPELLORAN_WERROR=ON
cmake --build build/fuzz -j "$jobs"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPELLORAN_SANITIZE=ON -DPELLORAN_WERROR=ON
cmake --build build/test -j "$jobs"

# Fuzzing works the CPUs all the time; most other tests wait on daemons, peers and time-outs, so
# twice as many as CPUs keep them busy (lab tests, the heaviest, still run two at a time at most:
# tests/kit/kit.cmake).
(cd build/fuzz && ctest -j "$jobs" --output-on-failure) || status=1
(cd build/test && ctest -j "$((2 * jobs))" --output-on-failure) || status=1
if [[ $format != ok ]]; then
    echo "test: the formatting check failed (its list of files is above the build's output)" >&2
    status=1
fi
exit $status
