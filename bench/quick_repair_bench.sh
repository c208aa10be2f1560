#!/usr/bin/env bash
# Times a quick repair of an unchanged 2 GiB install (three archives of about 600 MiB with
# 1,500 entries each, plus 200 loose files) against `openssl dgst -sha1` over the same
# bytes, in one run, and prints the ratio updater/openssl (goal: at most 1.0).
#
#   bench/quick_repair_bench.sh
#
# The repair is started as the launcher starts it on the channel that takes a launch
# list ("-quickrepair <launch list>"): it reads every file of the install (the checking
# pass), finds nothing to do and starts the game client, a trivial script.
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
    before=$(wc -l <"$work/requests.jsonl")
    start=$(now)
    HOME=$work/home XDG_CONFIG_HOME=$work/config UPDATER_MESSAGEBOX_ANSWER=ok \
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
    python3 -c "print($end - $start)"
}

best_openssl=""
best_updater=""
for round in $(seq 1 "$runs"); do
    openssl_time=$(run_openssl)
    say "round $round: openssl $(printf '%.2f' "$openssl_time") s"
    updater_time=$(run_updater)
    say "round $round: updater $(printf '%.2f' "$updater_time") s"
    best_openssl=$(python3 -c "print(min(x for x in [$openssl_time, ${best_openssl:-$openssl_time}]))")
    best_updater=$(python3 -c "print(min(x for x in [$updater_time, ${best_updater:-$updater_time}]))")
done

python3 - "$best_updater" "$best_openssl" "${#files[@]}" "$bytes" "$entries" <<'PY'
import sys
updater, openssl = float(sys.argv[1]), float(sys.argv[2])
count, size, entries = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print("%d files (%d manifest entries), %.0f MiB; every file was read once before timing "
      "(page cache warm for both), best of the runs" % (count, entries, size / 1048576))
print("updater quick repair (start to exit): %.2f s (%.0f MiB/s)" % (updater, size / 1048576 / updater))
print("openssl dgst -sha1 over the same files: %.2f s (%.0f MiB/s)" % (openssl, size / 1048576 / openssl))
print("ratio updater/openssl: %.2f (goal <= 1.0)" % (updater / openssl))
PY
