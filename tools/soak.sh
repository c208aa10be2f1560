#!/usr/bin/env bash
# Runs chosen CTest entries of a build many times over on two cores, beside two busy
# loops at the lowest priority on the same cores, as CI's background builds load them,
# and counts each entry's failures: a test that fails now and then shows here.
#   tools/soak.sh [-n TIMES] [-b BUILD] [-c CPUS] CTEST_SELECTION...
# CTEST_SELECTION is passed to ctest as it is: -R REGEX, -L LABEL, -E REGEX and so on.
#   -n TIMES  runs of each chosen entry (default 20)
#   -b BUILD  the build folder (default build/asan); build it first (tools/test.sh or
#             cmake --build): this script builds nothing
#   -c CPUS   the two cores, as taskset takes them (default: the first two this process
#             may use)
# Example: tools/soak.sh -n 20 -L x11
# Each round runs every chosen entry once, two at a time; the log of a round with a
# failure is kept in a new folder under $TMPDIR (or /tmp), named at the end. The last
# lines give each entry's runs and failures; the exit status is 1 when any run failed.
set -euo pipefail
top=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
times=20
build=$top/build/asan
cpus=
usage="usage: $0 [-n TIMES] [-b BUILD] [-c CPUS] CTEST_SELECTION..."
# The script's own options come first; the first other argument starts the selection.
while [ $# -gt 0 ]; do
    case $1 in
        -n | -b | -c)
            [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
            case $1 in
                -n) times=$2 ;;
                -b) build=$2 ;;
                -c) cpus=$2 ;;
            esac
            shift 2
            ;;
        *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
case $times in
    '' | *[!0-9]* | 0) echo "TIMES must be a whole number above 0: $times" >&2; exit 2 ;;
esac
[ -f "$build/CTestTestfile.cmake" ] || { echo "no tests in $build: build it first" >&2; exit 2; }
if [ -z "$cpus" ]; then
    # The first two cores of this process's affinity list ("0-3,6" and the like).
    cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/soak-XXXXXX")
loops=()
stop() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
    loops=()
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
for _ in 1 2; do
    nice -n 19 taskset -c "$cpus" sh -c 'while :; do :; done' &
    loops+=($!)
done

declare -A runs=() failures=()
kept=0
for round in $(seq 1 "$times"); do
    log=$logs/round-$round.log
    # ctest's own status is read from its lines: a failed entry is counted, not fatal.
    (cd "$build" && taskset -c "$cpus" ctest -j2 --output-on-failure "$@") >"$log" 2>&1 || true
    failed_now=0
    # "  3/12 Test  #45: name ...........   Passed    1.23 sec"
    while read -r name verdict; do
        runs[$name]=$((${runs[$name]:-0} + 1))
        if [ "$verdict" != Passed ]; then
            failures[$name]=$((${failures[$name]:-0} + 1))
            failed_now=1
        fi
    done < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) \.*\** *\([A-Za-z]*\).*/\1 \2/p' "$log")
    if [ ${#runs[@]} -eq 0 ]; then
        echo "ctest chose no entry; its output:" >&2
        cat "$log" >&2
        exit 2
    fi
    if [ $failed_now = 1 ]; then
        kept=1
        echo "round $round: a failure, log kept in $log"
    else
        rm -f "$log"
        echo "round $round: all passed"
    fi
done
stop

status=0
printf '%-48s %6s %8s\n' entry runs failures
for name in $(printf '%s\n' "${!runs[@]}" | sort); do
    printf '%-48s %6d %8d\n' "$name" "${runs[$name]}" "${failures[$name]:-0}"
    [ "${failures[$name]:-0}" -eq 0 ] || status=1
done
if [ $kept = 1 ]; then
    echo "logs of the rounds with a failure: $logs"
else
    rmdir "$logs"
fi
exit $status
