#!/usr/bin/env bash
# Times a quick repair of an unchanged 2 GiB install (three archives of about 600 MiB with
# 1,500 entries each, plus 200 loose files) against `openssl dgst -sha1` over the same
# bytes, in one run, and prints the time to the game's start and the time to the
# updater's exit, each with its ratio to openssl (goal: the game starts within 0.5x).
#
#   bench/quick_repair_bench.sh
#
# The repair is started as the launcher starts it on the channel that takes a launch
# list ("-quickrepair <launch list>"): it reads every file of the install (the checking
# pass), finds nothing to do and starts the game client, a trivial script whose file's
# time is the game's start. The analytics library runs as on a player's machine with its
# hosts out of reach: its own host names and fallback addresses, which do not answer here
# (BENCH_ANALYTICS_FALLBACK=<address> names other fallback addresses, e.g. 127.0.0.1,
# where nothing listens and connections are refused at once); after the game's start the
# updater waits for the library up to its limit, out of the player's sight.
#
# Environment:
#   BENCH_WORK    work folder (default build/bench-work); the install is built once under
#                 it (bench/make_bench_release.py), checked on every run and rebuilt
#                 when it no longer matches
#   BENCH_BUILD   build folder of the Release updater (default build/bench, configured
#                 and built here unless BENCH_NO_BUILD=1)
#   BENCH_RUNS    timed runs of each side; the best counts (default 3)
#   BENCH_SCALE   fraction of the install's sizes and counts (default 1; for trials)
#   BENCH_TIMEOUT seconds one updater run may take (default 900)
#   BENCH_GZIP_HEADER  "python" publishes the release with Python's gzip header, whose
#                 archived entries the check cannot recognise without inflating them
#   BENCH_ANALYTICS_FALLBACK  fallback addresses of the analytics library (see above)
# The version service started here is stopped on exit.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-$top/build/bench-work}/quick-repair
name=quick_repair_bench
. "$top/bench/bench_common.sh"

for tool in openssl sha1sum python3; do
    command -v "$tool" >/dev/null || fail "missing: $tool"
done

build_release_updater

release=$work/release
game=$work/game
service_pid=""
stop_service() { stop_pids $service_pid; }
trap stop_service EXIT
now() { date +%s.%N; }

make_install() {
    python3 "$top/bench/make_bench_release.py" --layout repair --release "$release" --game "$game" \
        --scale "$scale" --gzip-header "${BENCH_GZIP_HEADER:-updater}" >&2
}

# Reading every installed file once here also takes the page cache out of the comparison:
# both timed sides then read warm files.
say "building the install (reused when it exists) in $game"
make_install
if ! (cd "$game" && sha1sum --quiet -c "$release/installed_sha1.txt" >&2); then
    say "the install no longer matches its release: building it again"
    rm -f "$release/bench_release.json"
    make_install
    (cd "$game" && sha1sum --quiet -c "$release/installed_sha1.txt" >&2) || fail "the new install does not match"
fi
mapfile -t files < <(awk '{ print substr($0, 43) }' "$release/installed_sha1.txt")
bytes=$(cd "$game" && stat -c %s "${files[@]}" | awk '{ s += $1 } END { printf "%.0f\n", s }')
entries=$(grep -c '<file ' "$release/manifest.xml")
say "${#files[@]} files on disk ($((bytes / 1048576)) MiB), $entries manifest entries"

say "starting the version service (it also serves the manifest)"
: >"$work/requests.jsonl"
start_version_service --log "$work/requests.jsonl"

run_openssl() {
    local start end
    start=$(now)
    (cd "$game" && openssl dgst -sha1 "${files[@]}") >"$work/openssl.out"
    end=$(now)
    # Same digests as the install was built with: openssl really read the same bytes.
    sed -E 's/^SHA1\((.*)\)= ([0-9a-f]{40})$/\2  \1/' "$work/openssl.out" | sort -k 2 |
        diff -q - <(sort -k 2 "$release/installed_sha1.txt") >/dev/null || fail "openssl's digests differ"
    python3 -c "print($end - $start)"
}

run_updater() {
    mkdir -p "$game/bin" "$work/home" "$work/config"
    cp "$updater" "$game/bin/updater"
    find "$build" -name 'libqxdata_report_telvo.so*' -exec cp -P {} "$game/bin/" \; 2>/dev/null || true
    python3 "$top/tools/make_channels.py" cn_prod_vantu "$game/bin/channels.ini"
    rm -f "$game/client_started" "$game/vellmark_update.log"
    local before start end status=0
    local analytics=()
    if [ -n "${BENCH_ANALYTICS_FALLBACK:-}" ]; then
        analytics=(QXDATA_REPORT_GET_FALLBACK="$BENCH_ANALYTICS_FALLBACK"
            QXDATA_REPORT_POST_FALLBACK="$BENCH_ANALYTICS_FALLBACK")
    fi
    before=$(wc -l <"$work/requests.jsonl")
    start=$(now)
    env HOME="$work/home" XDG_CONFIG_HOME="$work/config" UPDATER_MESSAGEBOX_ANSWER=ok \
        QXDATA_REPORT_LOG_FOLDER="$work/reportsdk/" ${analytics[@]+"${analytics[@]}"} \
        timeout "$limit" "$game/bin/updater" -noconfigwrite \
        -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$service_port; Set launcher_versionServiceSecure 0" \
        -quickrepair "\"$game/bin/vellmark.exe\" updater=1" >"$work/updater.out" 2>&1 || status=$?
    end=$(now)
    if [ "$status" != 0 ]; then
        echo "--- last lines of $game/vellmark_update.log ---" >&2
        tail -n 5 "$game/vellmark_update.log" >&2 2>/dev/null || true
        fail "the updater ended with exit code $status after $(python3 -c "print(round($end - $start, 2))") s"
    fi
    # A quick repair of an unchanged install reads every entry and fetches nothing but
    # the manifest; then it starts the game client.
    local checked downloads
    checked=$(grep -c '^Checking ' "$game/vellmark_update.log" || true)
    [ "$checked" = "$entries" ] || fail "the repair checked $checked of $entries entries"
    downloads=$(tail -n +"$((before + 1))" "$work/requests.jsonl" | grep -c '"path": "/archives/' || true)
    [ "$downloads" -le 1 ] || fail "the repair downloaded $downloads files from an unchanged install"
    # The game client runs on after the updater has ended.
    for _ in $(seq 1 50); do
        [ -e "$game/client_started" ] && break
        sleep 0.1
    done
    [ -e "$game/client_started" ] || fail "the game client was not started"
    # Two figures: to the game's start (its file's time) and to the updater's exit.
    python3 -c "print($(stat -c %.9Y "$game/client_started") - $start, $end - $start)"
}

best_openssl=""
best_game=""
best_exit=""
for round in $(seq 1 "$runs"); do
    openssl_time=$(run_openssl)
    say "round $round: openssl $(printf '%.2f' "$openssl_time") s"
    read -r game_time exit_time < <(run_updater)
    say "round $round: updater: game started after $(printf '%.2f' "$game_time") s, exited after $(printf '%.2f' "$exit_time") s"
    best_openssl=$(python3 -c "print(min($openssl_time, ${best_openssl:-$openssl_time}))")
    best_game=$(python3 -c "print(min($game_time, ${best_game:-$game_time}))")
    best_exit=$(python3 -c "print(min($exit_time, ${best_exit:-$exit_time}))")
done

python3 - "$best_game" "$best_exit" "$best_openssl" "${#files[@]}" "$bytes" "$entries" \
    "${BENCH_ANALYTICS_FALLBACK:-}" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys
game, exit_, openssl = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
count, size, entries = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
fallback, load = sys.argv[7], sys.argv[8]
print("%d files (%d manifest entries), %.0f MiB; every file was read once before timing "
      "(page cache warm for both), best of the runs; load average %s" % (count, entries, size / 1048576, load))
print("analytics hosts: %s" % ("fallback addresses " + fallback if fallback else
                               "the library's own, out of reach (its exit wait follows the game's start)"))
print("updater quick repair, start to the game's start: %.2f s (%.0f MiB/s)" % (game, size / 1048576 / game))
print("updater quick repair, start to exit: %.2f s" % exit_)
print("openssl dgst -sha1 over the same files: %.2f s (%.0f MiB/s)" % (openssl, size / 1048576 / openssl))
print("ratio to the game's start updater/openssl: %.2f (goal <= 0.5)" % (game / openssl))
print("ratio to exit updater/openssl: %.2f" % (exit_ / openssl))
PY
