#!/usr/bin/env bash
# Sets up this machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite; then builds the programs
# that start threads with ThreadSanitizer and runs them (ctest label "threads"); then
# builds the fuzz targets with clang and runs each for 30 s from its seeds (label "fuzz").
#   tools/test.sh [extra ctest arguments]
# With extra arguments only the main suite runs, filtered by them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Every package: the demo's and the test, fuzz and benchmark tool chain.
"$top/tools/install-deps.sh" all
# The stand-in services are Python programs started many times over; the system's own
# interpreter starts several times faster than a version manager's shim in front of it.
if [ -x /usr/bin/python3 ]; then
    export PATH="/usr/bin:$PATH"
fi
# Each stage's wall-clock time goes into a summary at the end, so a slow CI run shows
# where its minutes went.
stage_times=()
stage_start=$SECONDS
stage_done() {
    stage_times+=("$(printf '%-24s %5d s' "$1" $((SECONDS - stage_start)))")
    stage_start=$SECONDS
}
stage_done "packages"
build=${BUILD_DIR:-$top/build/asan}
# -g1 keeps the line tables the sanitizers' reports need and drops the rest of the
# debug information, which cost a fifth of the build on two cores. -O1 runs the tests
# that move large files about twice as fast as -O0 under the sanitizers, which more than
# pays for the longer build.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
cmake --build "$build" -j"$(nproc)"
stage_done "build (asan)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@") || status=$?
stage_done "tests (asan)"
if [ $# -eq 0 ]; then
    # ThreadSanitizer cannot share a build with AddressSanitizer: a build of its own,
    # of the thread tests alone. -O1 runs the tests that move large files several times
    # faster than -O0 under the sanitizer, for a little more compile time.
    tsan_build=${TSAN_BUILD_DIR:-$top/build/tsan}
    cmake -S "$top" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=thread \
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
    cmake --build "$tsan_build" -j"$(nproc)" --target vm_thread_tests
    stage_done "build (tsan)"
    # Every process writes its reports to a file of its own, so a report from a program
    # that a test runs (the updater, a helper) is seen even where the test does not look
    # at that program's exit status.
    tsan_logs=$(mktemp -d "${TMPDIR:-/tmp}/tsan-XXXXXX")
    export TSAN_OPTIONS="log_path=$tsan_logs/report ${TSAN_OPTIONS:-}"
    (cd "$tsan_build" && ctest --output-on-failure -j"$(nproc)" -L threads) || status=$?
    unset TSAN_OPTIONS
    for report in "$tsan_logs"/report.*; do
        [ -e "$report" ] || continue
        if grep -q "WARNING: ThreadSanitizer" "$report"; then
            echo "ThreadSanitizer report of process ${report##*.}:" >&2
            cat "$report" >&2
            status=1
        fi
    done
    rm -rf "$tsan_logs"
    stage_done "tests (tsan)"
    fuzz_build=${FUZZ_BUILD_DIR:-$top/build/fuzz}
    # -O1 with line tables only: reports keep file and line, and the build is the
    # cheapest of the three on two cores.
    CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_FUZZ=ON \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only"
    cmake --build "$fuzz_build" -j"$(nproc)" --target vm_fuzz
    stage_done "build (fuzz)"
    (cd "$fuzz_build" && ctest --output-on-failure -j"$(nproc)" -L fuzz) || status=$?
    stage_done "fuzz targets"
fi
{ echo "Stage times on $(nproc) cores:"; printf '  %s\n' "${stage_times[@]}"; } >&2
exit $status
