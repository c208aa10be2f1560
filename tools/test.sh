#!/usr/bin/env bash
# Sets up this machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite; then builds the programs
# that start threads with ThreadSanitizer and runs them (ctest label "threads"); then
# builds the fuzz targets with clang and runs each for 30 s from its seeds (label "fuzz").
#   tools/test.sh [extra ctest arguments]
# With extra arguments only the main suite runs, filtered by them.
#
# The ThreadSanitizer build and then the fuzz build run beside the main suite (and the
# fuzz build, when the suite leaves it too little time, beside the thread tests), at the
# lowest priority: they take only the processor time that the tests leave idle while
# they wait on their stand-in services and child processes, so the tests run as fast as
# they would alone, and the fuzz targets run alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Every step runs as a child that this shell waits for (run_step), and the builds that
# run in the background as one job (background_builds): a signal then reaches its trap
# at once, not when a step ends, and the trap stops every process the command started.
# Each way out says its reason last.
#
# Every process the command starts carries this mark in its environment and keeps it
# wherever it goes (into a session of its own, or to pid 1 when its parent has died, as
# ctest's tests do when ctest dies of a closed pipe): the stop finds them by it. It finds
# the processes below this shell by their parents as well (its own subshells, a program
# that clears its environment, the package manager that sudo runs as root).
run_mark="VM_TEST_RUN_$$_$(date +%s%N)"
export "$run_mark=1"
# Every process's parent, state, start time and program name, from /proc, indexed by
# pid. A name may hold anything: it ends at the last parenthesis of the stat line.
read_processes() {
    process_parent=() process_state=() process_start=() process_name=()
    local file line fields pid
    for file in /proc/[0-9]*/stat; do
        line=""
        { IFS= read -r -d '' line <"$file"; } 2>/dev/null || true
        [ -n "$line" ] || continue
        pid=${line%% *}
        # shellcheck disable=SC2206
        fields=(${line##*) })
        process_state[pid]=${fields[0]}
        process_parent[pid]=${fields[1]}
        process_start[pid]=${fields[19]}
        line=${line#*(}
        process_name[pid]=${line%)*}
    done
}
# The package manager's processes once seen (pid -> start time): they are waited for
# even when what ran them has ended.
declare -A package_pids=() package_line=()
unstopped=()
# The processes the command started that still run (a zombie has ended), into run_pids:
# those below this shell, those that carry the mark, the package manager's, and those
# below them. Into package_named the package manager's own (apt and dpkg), and into
# package_line (pid -> 1) those, what runs below them and what runs between them and
# this shell.
find_run() {
    local marked pid file i
    marked=$(env -u "$run_mark" grep -lzxF "$run_mark=1" /proc/[0-9]*/environ 2>/dev/null || true)
    read_processes
    local -A children=() mine=()
    for pid in "${!process_parent[@]}"; do
        children[${process_parent[pid]}]+=" $pid"
    done
    local queue=($$)
    for file in $marked; do
        pid=${file#/proc/}
        queue+=("${pid%/environ}")
    done
    for pid in "${!package_pids[@]}"; do
        [ "${process_start[pid]:-}" != "${package_pids[$pid]}" ] || queue+=("$pid")
    done
    for ((i = 0; i < ${#queue[@]}; i++)); do
        pid=${queue[i]}
        [ -z "${mine[$pid]:-}" ] || continue
        mine[$pid]=1
        # shellcheck disable=SC2206
        queue+=(${children[$pid]:-})
    done
    run_pids=()
    package_named=()
    package_line=()
    for pid in "${!mine[@]}"; do
        if [ "$pid" = $$ ] || [[ ${process_state[pid]:-Z} == [ZX] ]]; then continue; fi
        run_pids+=("$pid")
        case ${process_name[pid]} in
            apt | apt-get | dpkg)
                package_pids[$pid]=${process_start[pid]}
                package_named+=("$pid")
                ;;
        esac
    done
    [ ${#package_named[@]} -gt 0 ] || return 0
    queue=("${package_named[@]}")
    for pid in "${queue[@]}"; do
        pid=${process_parent[pid]}
        while [ "$pid" != $$ ] && [ -n "${mine[$pid]:-}" ]; do
            package_line[$pid]=1
            pid=${process_parent[pid]:-1}
        done
    done
    for ((i = 0; i < ${#queue[@]}; i++)); do
        pid=${queue[i]}
        package_line[$pid]=1
        # shellcheck disable=SC2206
        queue+=(${children[$pid]:-})
    done
}
# Stops every process the command started, and ends once two looks in a row, 0.1 s
# apart, find none left. The package manager's (apt and dpkg, and what runs above and
# below them) get the signal that ended the command (the argument, TERM by default) and
# are waited for however long they take, saying so: a dpkg killed while it unpacks
# leaves the package database half-configured. Every other process gets SIGTERM and,
# 5 s later, SIGKILL. Sets unstopped to what still runs 30 s after its SIGKILL (a process
# stuck in the kernel).
stop_all() {
    local signal=${1:-TERM}
    local -A termed=()
    local began=${EPOCHREALTIME//[!0-9]/} tenths quiet=0 pid said=""
    unstopped=()
    while [ $quiet -lt 2 ]; do
        find_run
        tenths=$(((${EPOCHREALTIME//[!0-9]/} - began) / 100000))
        if [ ${#run_pids[@]} -eq 0 ]; then
            quiet=$((quiet + 1))
        else
            quiet=0
        fi
        local stuck=()
        for pid in "${run_pids[@]}"; do
            if [ -n "${package_line[$pid]:-}" ]; then
                # Heard once: what it starts as it ends is left to end.
                [ -n "$said" ] || kill -"$signal" "$pid" 2>/dev/null || true
            elif [ -z "${termed[$pid]:-}" ]; then
                kill -TERM "$pid" 2>/dev/null || true
                kill -CONT "$pid" 2>/dev/null || true
                termed[$pid]=$tenths
            elif [ $((tenths - termed[$pid])) -ge 350 ]; then
                stuck+=("$pid")
            elif [ $((tenths - termed[$pid])) -ge 50 ]; then
                kill -KILL "$pid" 2>/dev/null || true
            fi
        done
        if [ ${#stuck[@]} -gt 0 ] && [ ${#stuck[@]} -eq ${#run_pids[@]} ]; then
            for pid in "${stuck[@]}"; do unstopped+=("$pid (${process_name[pid]})"); done
            return 0
        fi
        if [ ${#package_named[@]} -gt 0 ] && [ -z "$said" ]; then
            said=1
            local names=""
            for pid in "${package_named[@]}"; do names+="${names:+, }${process_name[pid]} (pid $pid)"; done
            say "waiting for the package manager to end: $names got SIG$signal, and stopping them by force would leave the package database half-configured"
        fi
        [ $quiet -ge 2 ] || sleep 0.1
    done
    wait 2>/dev/null || true
}
# A line on standard error, and on the terminal of the person who ran the command when
# standard error goes elsewhere.
say() {
    printf 'tools/test.sh: %s\n' "$1" >&2 2>/dev/null || true
    if [ ! -t 2 ] && { : >/dev/tty; } 2>/dev/null; then
        printf 'tools/test.sh: %s\n' "$1" >/dev/tty 2>/dev/null || true
    fi
}
# The last word, once stop_all has run: it names the processes that could not be stopped.
say_end() {
    local words=$1
    [ ${#unstopped[@]} -eq 0 ] || words="$words; processes it started could not be stopped: ${unstopped[*]}"
    printf '\n' >&2 2>/dev/null || true
    say "$words"
}
ended_by() {
    # A second signal does not start the stop again.
    trap '' PIPE INT TERM QUIT HUP
    trap - EXIT
    local code=$((128 + $(kill -l "$1")))
    # A closed pipe ends the package manager as SIGTERM would.
    if [ "$1" = PIPE ]; then stop_all TERM; else stop_all "$1"; fi
    if [ ${#unstopped[@]} -eq 0 ]; then
        say_end "ended by SIG$1; every process it started has been stopped (exit status $code)"
    else
        say_end "ended by SIG$1 (exit status $code)"
    fi
    exit "$code"
}
for signal in INT TERM QUIT HUP PIPE; do
    # shellcheck disable=SC2064
    trap "ended_by $signal" "$signal"
done
trap stop_all EXIT
# Runs a step as a child and waits for it; answers its exit status. The child takes the
# default action for SIGINT and SIGQUIT, which a shell without job control would have it
# ignore (a test that interrupts a program it starts needs that program to hear it).
run_step() {
    (
        trap - INT QUIT
        exec "$@"
    ) &
    local code=0
    wait $! || code=$?
    # A step that wrote into a closed pipe ended by SIGPIPE: so does the command.
    if [ $code -eq $((128 + $(kill -l PIPE))) ]; then ended_by PIPE; fi
    return $code
}
# A failure ends the command with its reason.
failed() {
    trap - EXIT
    stop_all
    say_end "FAILED: $1"
    exit 1
}

# Every package: the demo's and the test, fuzz and benchmark tool chain.
run_step "$top/tools/install-deps.sh" all || failed "the package step (its messages are above)"
build=${BUILD_DIR:-$top/build/asan}
# The stand-in services are Python programs started many times over; the system's own
# interpreter starts several times faster than a version manager's shim in front of it.
# A folder of the build's that holds it alone goes first on PATH: every other program is
# still the one PATH finds.
if [ -x /usr/bin/python3 ] && ! [ "$(command -v python3 || true)" -ef /usr/bin/python3 ]; then
    mkdir -p "$build/system-python"
    ln -sfn /usr/bin/python3 "$build/system-python/python3"
    export PATH="$build/system-python:$PATH"
fi
jobs=$(nproc)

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
# Builds targets of configured folders in the background, one after another, at the
# lowest priority: "background_builds FOLDER TARGET [FOLDER TARGET ...]". Each build's
# output goes to a log in its folder, shown when it fails; beside it go the times it
# began and ended and its exit status, from which background_wait learns that a build
# is done while the next one goes on. Ctrl-C, SIGTERM or a failure ends the build that
# runs and the ones after it.
background_builds() {
    local pairs=("$@")
    local i
    for ((i = 0; i < ${#pairs[@]}; i += 2)); do
        rm -f "${pairs[i]}"/background-build.{log,began,ended,status}
    done
    (
        while [ $# -gt 0 ]; do
            date +%s >"$1/background-build.began"
            # Ninja itself, not in a session of its own: the scheduler shares processor
            # time between sessions before it weighs priorities, so a build in its own
            # session would take half the processors from the tests whatever its
            # priority.
            status=0
            nice -n 19 ninja -C "$1" -j"$jobs" "$2" >"$1/background-build.log" 2>&1 || status=$?
            date +%s >"$1/background-build.ended"
            echo "$status" >"$1/background-build.status"
            [ "$status" -eq 0 ] || exit "$status"
            shift 2
        done
    ) &
    background_pid=$!
}
# Waits for the background build of a folder; sets background_length (the build's own
# length) and background_beside (how much of it ran before this wait began).
background_wait() {
    local folder=$1
    local target=$2
    local waited_from
    waited_from=$(date +%s)
    while [ ! -e "$folder/background-build.status" ] && kill -0 "$background_pid" 2>/dev/null; do
        sleep 1
    done
    local status
    status=$(cat "$folder/background-build.status" 2>/dev/null || echo 1)
    if [ "$status" -ne 0 ]; then
        echo "The build of $target in $folder failed; its log ($folder/background-build.log) ends:" >&2
        tail -n 60 "$folder/background-build.log" >&2 2>/dev/null || true
        return 1
    fi
    local began ended
    began=$(cat "$folder/background-build.began")
    ended=$(cat "$folder/background-build.ended")
    background_length=$((ended - began))
    background_beside=$((waited_from - began))
    if [ $background_beside -gt $background_length ]; then background_beside=$background_length; fi
    if [ $background_beside -lt 0 ]; then background_beside=0; fi
}

stage_done "packages"
# -g1 keeps the line tables the sanitizers' reports need and drops the rest of the
# debug information, which cost a fifth of the build on two cores. -O1 runs the tests
# that move large files about twice as fast as -O0 under the sanitizers, which more than
# pays for the longer build (the tests' own code, which moves little, is built at -Og:
# tests/CMakeLists.txt).
run_step cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" || failed "the configuration of $build"
run_step bash -c 'set -o pipefail; cmake --build "$1" -j"$2" | tee "$1/build.log"' build "$build" "$jobs" ||
    failed "the AddressSanitizer build (its messages are above)"
stage_done "build (asan)" " ($(build_work "$build/build.log"))"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
tsan_build=${TSAN_BUILD_DIR:-$top/build/tsan}
fuzz_build=${FUZZ_BUILD_DIR:-$top/build/fuzz}
if [ $# -eq 0 ]; then
    # ThreadSanitizer cannot share a build with AddressSanitizer: a build of its own,
    # of the thread tests alone. -O1 runs the tests that move large files several times
    # faster than -O0 under the sanitizer, for a little more compile time.
    run_step cmake -S "$top" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=thread \
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" >/dev/null ||
        failed "the configuration of $tsan_build"
    # -O1 with line tables only: reports keep file and line, and the build is the
    # cheapest of the three on two cores.
    CC=clang CXX=clang++ run_step cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVM_FUZZ=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" >/dev/null || failed "the configuration of $fuzz_build"
    # The thread build first, which the next stage needs; then the fuzz build, which
    # goes on beside the thread tests when the main suite leaves it too little time.
    background_builds "$tsan_build" vm_thread_tests "$fuzz_build" vm_fuzz
fi
failures=()
run_step ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 "$@" || failures+=("tests (asan)")
stage_done "tests (asan)"
if [ $# -eq 0 ]; then
    background_wait "$tsan_build" vm_thread_tests || failed "the ThreadSanitizer build (its log is above)"
    stage_done "build (tsan)" " (in all $background_length s, $background_beside s of them beside tests (asan); $(build_work "$tsan_build/background-build.log"))"
    # Every process writes its reports to a file of its own, so a report from a program
    # that a test runs (the updater, a helper) is seen even where the test does not look
    # at that program's exit status.
    tsan_logs=$(mktemp -d "${TMPDIR:-/tmp}/tsan-XXXXXX")
    export TSAN_OPTIONS="log_path=$tsan_logs/report ${TSAN_OPTIONS:-}"
    run_step ctest --test-dir "$tsan_build" --output-on-failure -j"$jobs" -L threads || failures+=("tests (tsan)")
    unset TSAN_OPTIONS
    for report in "$tsan_logs"/report.*; do
        [ -e "$report" ] || continue
        if grep -q "WARNING: ThreadSanitizer" "$report"; then
            echo "ThreadSanitizer report of process ${report##*.}:" >&2
            cat "$report" >&2
            [[ " ${failures[*]} " == *" tests (tsan) "* ]] || failures+=("tests (tsan)")
        fi
    done
    rm -rf "$tsan_logs"
    stage_done "tests (tsan)"
    background_wait "$fuzz_build" vm_fuzz || failed "the fuzz build (its log is above)"
    wait "$background_pid" 2>/dev/null || true
    background_pid=""
    stage_done "build (fuzz)" " (in all $background_length s, $background_beside s of them beside the tests; $(build_work "$fuzz_build/background-build.log"))"
    run_step ctest --test-dir "$fuzz_build" --output-on-failure -j"$jobs" -L fuzz || failures+=("fuzz targets")
    stage_done "fuzz targets"
fi
{ echo "Stage times on $jobs cores (in all $SECONDS s):"; printf '  %s\n' "${stage_times[@]}"; } >&2
trap - EXIT
stop_all
if [ ${#failures[@]} -gt 0 ]; then
    say_end "FAILED: $(IFS=,; echo "${failures[*]}" | sed 's/,/, /g') (the failures are above)"
    exit 1
fi
say_end "all tests passed"
