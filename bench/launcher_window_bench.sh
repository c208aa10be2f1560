#!/usr/bin/env bash
# The launcher window's cost, under a private Xvfb server:
#   idle:   the updater's CPU use over 10 s (utime + stime of /proc/PID/stat) while its
#           window shows and nothing changes (the version service holds its reply back),
#           the best of BENCH_RUNS samples; goal: at most 2 % of one core
#   update: the wall time of one update of the demo release with a large file, with the
#           window shown and headless (no DISPLAY), after a warm-up run; the two sides
#           take turns, BENCH_RUNS runs each, and the best of each side counts;
#           goal: window / headless at most 1.05
#
#   bench/launcher_window_bench.sh
#
# Environment: BENCH_WORK (default build/bench-work), BENCH_BUILD (default build/bench,
# built here unless BENCH_NO_BUILD=1), BENCH_BIG_FILE (bytes of the large file, default
# 200000000), BENCH_RUNS (samples and runs of each side, default 3), BENCH_TIMEOUT
# (seconds one run may take, default 900).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${VM_BENCH_UNDER_XVFB:-0}" != 1 ]; then
    exec sh "$top/tests/support/run_with_xvfb.sh" env VM_BENCH_UNDER_XVFB=1 bash "$0" "$@"
fi
work=${BENCH_WORK:-$top/build/bench-work}/launcher-window
name=launcher_window_bench
. "$top/bench/bench_common.sh"
big=${BENCH_BIG_FILE:-200000000}

build_release_updater
service_pid=""
updater_pid=""
stop_all() { stop_pids $updater_pid $service_pid; }
trap stop_all EXIT

# A game folder with the updater and the launcher's data files.
make_game() {
    rm -rf "$1"
    mkdir -p "$1/bin" "$1/updater" "$1/home"
    cp "$updater" "$1/bin/updater"
    # The updater loads the analytics library from its own folder.
    cp "$(dirname "$updater")"/libqxdata_report_telvo.so* "$1/bin/"
    python3 "$top/tools/make_launcher_files.py" "$1"
    return 0
}

# The smaller of a figure and the best so far (empty before the first).
least() {
    awk -v figure="$1" -v best="$2" 'BEGIN { print (best == "" || figure + 0 < best + 0) ? figure : best }'
}

# /proc/PID/stat fields 14 and 15: user and system clock ticks of the whole process.
cpu_ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

run_updater() {
    # $1 game folder, $2 "window" or "headless", $3 service port; prints the seconds taken
    local game=$1 mode=$2 port=$3 start end status
    start=$(date +%s.%N)
    set +e
    if [ "$mode" = headless ]; then
        env -u DISPLAY HOME="$game/home" XDG_CONFIG_HOME="$game/home/.config" UPDATER_MESSAGEBOX_ANSWER=ok \
            timeout "$limit" "$game/bin/updater" -noconfigwrite \
            -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$port; Set launcher_versionServiceSecure 0" \
            >"$work/updater-$mode.out" 2>&1
    else
        HOME="$game/home" XDG_CONFIG_HOME="$game/home/.config" UPDATER_MESSAGEBOX_ANSWER=ok \
            timeout "$limit" "$game/bin/updater" -noconfigwrite \
            -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$port; Set launcher_versionServiceSecure 0" \
            >"$work/updater-$mode.out" 2>&1
    fi
    status=$?
    set -e
    end=$(date +%s.%N)
    [ "$status" = 0 ] || fail "the $mode update ended with $status: $(tail -5 "$work/updater-$mode.out")"
    grep -q 'version="1.0.0.1"' "$game/vellmark.version" || fail "the $mode update did not install 1.0.0.1"
    awk "BEGIN { print $end - $start }"
}

# ---- Idle ------------------------------------------------------------------------------
release=$work/idle-release
mkdir -p "$release"
cat >"$release/version_service.json" <<'JSON'
{"versions": {"default": {"status": 503, "body": "later", "delay": 40}}}
JSON
start_version_service
game=$work/idle-game
make_game "$game"
ticks_per_second=$(getconf CLK_TCK)
idle=""
# One updater per sample: the version request that holds the updater idle ends with its
# time limit, too soon for several samples in one run.
for _ in $(seq 1 "$runs"); do
    HOME="$game/home" XDG_CONFIG_HOME="$game/home/.config" UPDATER_MESSAGEBOX_ANSWER=ok "$game/bin/updater" \
        -noconfigwrite -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$service_port; Set launcher_versionServiceSecure 0" \
        >"$work/updater-idle.out" 2>&1 &
    updater_pid=$!
    # Let it start and show its window.
    for _ in $(seq 1 100); do
        xwininfo -root -tree 2>/dev/null | grep -q 'Q5_ContainerWindow' && break
        sleep 0.1
    done
    xwininfo -root -tree 2>/dev/null | grep -q 'Q5_ContainerWindow' || fail "no launcher window showed"
    sleep 2
    before=$(cpu_ticks "$updater_pid")
    sleep 10
    after=$(cpu_ticks "$updater_pid")
    sample=$(awk "BEGIN { print ($after - $before) * 100 / ($ticks_per_second * 10) }")
    say "idle sample: $sample % of one core"
    idle=$(least "$sample" "$idle")
    stop_pids "$updater_pid"
    updater_pid=""
    # The next updater must not find this one's window.
    for _ in $(seq 1 50); do
        xwininfo -root -tree 2>/dev/null | grep -q 'Q5_ContainerWindow' || break
        sleep 0.1
    done
done
stop_pids "$service_pid"
service_pid=""

# ---- Update with and without the window -------------------------------------------------
release=$work/release
template=$work/game-template
if [ ! -f "$release/.size-$big" ]; then
    say "building the demo release with a file of $big bytes"
    rm -rf "$release" "$template"
    make_game "$template"
    python3 "$top/tools/make_demo_release.py" --release "$release" --game "$template" --big-file "$big" >&2
    touch "$release/.size-$big"
fi
start_version_service
fresh_game() {
    rm -rf "$1"
    cp -a "$template" "$1"
    cp "$updater" "$1/bin/updater"
}
fresh_game "$work/game"
say "warm-up run"
run_updater "$work/game" headless "$service_port" >/dev/null
# The two sides take turns, so that a change in the machine's load meets both alike.
headless=""
window=""
for round in $(seq 1 "$runs"); do
    fresh_game "$work/game"
    seconds=$(run_updater "$work/game" headless "$service_port")
    say "round $round: headless $seconds s"
    headless=$(least "$seconds" "$headless")
    fresh_game "$work/game"
    seconds=$(run_updater "$work/game" window "$service_port")
    say "round $round: with the window $seconds s"
    window=$(least "$seconds" "$window")
done

printf 'idle with the window shown: %.2f %% of one core, best of %d (goal: at most 2 %%)\n' "$idle" "$runs"
printf 'update headless: %.2f s, with the window: %.2f s, best of %d each, ratio %.3f (goal: at most 1.05)\n' \
    "$headless" "$window" "$runs" "$(awk "BEGIN { print $window / $headless }")"
