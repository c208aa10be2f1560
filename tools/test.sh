#!/usr/bin/env bash
# Sets up this machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite; then builds the programs
# that start threads with ThreadSanitizer and runs them (ctest label "threads"); then
# builds the fuzz targets with clang and runs each for 30 s from its seeds (label "fuzz").
#   tools/test.sh [extra ctest arguments]
# With extra arguments only the main suite runs, filtered by them.
#
# The ThreadSanitizer build runs beside the main suite, and the fuzz build beside the
# thread tests, at the lowest priority: they take only the processor time that the tests
# leave idle while they wait on their stand-in services and child processes, so the tests
# run as fast as they would alone, and the fuzz targets run alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Every package: the demo's and the test, fuzz and benchmark tool chain.
"$top/tools/install-deps.sh" all
# The stand-in services are Python programs started many times over; the system's own
# interpreter starts several times faster than a version manager's shim in front of it.
if [ -x /usr/bin/python3 ]; then
    export PATH="/usr/bin:$PATH"
fi
jobs=$(nproc)

# A build that runs in the background: Ctrl-C, SIGTERM or a failure ends it with
# everything it started.
background_pid=""
stop_background() {
    if [ -n "$background_pid" ]; then
        kill -TERM "$background_pid" 2>/dev/null || true
        wait "$background_pid" 2>/dev/null || true
        background_pid=""
    fi
}
trap 'stop_background; exit 130' INT
trap 'stop_background; exit 143' TERM
trap 'stop_background; exit 131' QUIT
trap 'stop_background' EXIT

# Each stage's wall-clock time goes into a summary at the end, so a slow CI run shows
# where its minutes went; a build's line also counts its compiles and links, and a
# background build's line says how much of it ran beside the tests.
stage_times=()
stage_start=$SECONDS
stage_done() {
    stage_times+=("$(printf '%-24s %5d s%s' "$1" $((SECONDS - stage_start)) "${2:-}")")
    stage_start=$SECONDS
}
# What a build did, from its output: "N compiles, M links".
build_work() {
    printf '%d compiles, %d links' "$(grep -c 'Building \(C\|CXX\) object' "$1" || true)" \
        "$(grep -c 'Linking \(C\|CXX\) \(executable\|shared\)' "$1" || true)"
}
# Builds a target of a configured folder in the background, at the lowest priority; its
# output goes to a log in the folder, shown when the build fails. background_wait waits
# for it.
background_build() {
    background_folder=$1
    background_target=$2
    background_log=$background_folder/background-build.log
    background_began=$SECONDS
    background_began_at=$(date +%s)
    # Ninja itself, not in a session of its own: the scheduler shares processor time
    # between sessions before it weighs priorities, so a build in its own session would
    # take half the processors from the tests whatever its priority. Ninja ends the
    # commands it runs when it is stopped.
    nice -n 19 ninja -C "$background_folder" -j"$jobs" "$background_target" >"$background_log" 2>&1 &
    background_pid=$!
}
background_wait() {
    local status=0
    local waited_from=$SECONDS
    wait "$background_pid" || status=$?
    background_pid=""
    if [ $status -ne 0 ]; then
        echo "The build of $background_target in $background_folder failed; its log ($background_log) ends:" >&2
        tail -n 60 "$background_log" >&2
        return $status
    fi
    # The build's own length ends at its log's last line.
    background_length=$(($(stat -c %Y "$background_log") - background_began_at))
    background_beside=$((waited_from - background_began))
    if [ $background_beside -gt $background_length ]; then background_beside=$background_length; fi
}

build=${BUILD_DIR:-$top/build/asan}
stage_done "packages"
# -g1 keeps the line tables the sanitizers' reports need and drops the rest of the
# debug information, which cost a fifth of the build on two cores. -O1 runs the tests
# that move large files about twice as fast as -O0 under the sanitizers, which more than
# pays for the longer build (the tests' own code, which moves little, is built at -O0:
# tests/CMakeLists.txt).
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
cmake --build "$build" -j"$jobs" | tee "$build/build.log"
stage_done "build (asan)" " ($(build_work "$build/build.log"))"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
tsan_build=${TSAN_BUILD_DIR:-$top/build/tsan}
fuzz_build=${FUZZ_BUILD_DIR:-$top/build/fuzz}
if [ $# -eq 0 ]; then
    # ThreadSanitizer cannot share a build with AddressSanitizer: a build of its own,
    # of the thread tests alone. -O1 runs the tests that move large files several times
    # faster than -O0 under the sanitizer, for a little more compile time.
    cmake -S "$top" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=thread \
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" >/dev/null
    background_build "$tsan_build" vm_thread_tests
fi
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300 "$@") || status=$?
stage_done "tests (asan)"
if [ $# -eq 0 ]; then
    background_wait || exit 1
    stage_done "build (tsan)" " (in all $background_length s, $background_beside s of them beside tests (asan); $(build_work "$background_log"))"
    # -O1 with line tables only: reports keep file and line, and the build is the
    # cheapest of the three on two cores.
    CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_FUZZ=ON \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
        >/dev/null
    background_build "$fuzz_build" vm_fuzz
    # Every process writes its reports to a file of its own, so a report from a program
    # that a test runs (the updater, a helper) is seen even where the test does not look
    # at that program's exit status.
    tsan_logs=$(mktemp -d "${TMPDIR:-/tmp}/tsan-XXXXXX")
    export TSAN_OPTIONS="log_path=$tsan_logs/report ${TSAN_OPTIONS:-}"
    (cd "$tsan_build" && ctest --output-on-failure -j"$jobs" -L threads) || status=$?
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
    background_wait || exit 1
    stage_done "build (fuzz)" " (in all $background_length s, $background_beside s of them beside tests (tsan); $(build_work "$background_log"))"
    (cd "$fuzz_build" && ctest --output-on-failure -j"$jobs" -L fuzz) || status=$?
    stage_done "fuzz targets"
fi
{ echo "Stage times on $jobs cores (in all $SECONDS s):"; printf '  %s\n' "${stage_times[@]}"; } >&2
exit $status
