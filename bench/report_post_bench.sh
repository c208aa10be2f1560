#!/usr/bin/env bash
# Posts 1,000,000 events from 4 threads through the analytics library (the shared library
# the updater loads), once with the stand-in analytics service up and once with it down,
# and prints per run the events accepted per second and the callers' time per call
# (goals: at least 500,000 events/s and at most 50 us at the 99th percentile, both runs;
# with the service down the process stays under 64 MiB and what is not sent waits in the
# pack file).
#
#   bench/report_post_bench.sh
#
# Environment:
#   BENCH_WORK    work folder (default build/bench-work)
#   BENCH_BUILD   Release build folder (default build/bench; built here unless
#                 BENCH_NO_BUILD=1)
#   BENCH_EVENTS  events per run (default 1000000); BENCH_THREADS (default 4)
# The stand-in service is tests/servers/analytics_service.py on 127.0.0.1; "down" is a
# port of 127.0.0.1 that nothing listens on, for the report host and its fallbacks alike.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-$top/build/bench-work}/report-post
name=report_post_bench
. "$top/bench/bench_common.sh"
events=${BENCH_EVENTS:-1000000}
threads=${BENCH_THREADS:-4}

build_release_target report_post_load
load=$build/bench/report_post_load
[ -x "$load" ] || fail "no report_post_load at $load"

service_pid=""
cleanup() { stop_pids $service_pid; }
trap cleanup EXIT

# A port of 127.0.0.1 that nothing listens on.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Records in a pack file (its header's count) and its size.
pack_summary() {
    python3 - "$1" <<'EOF'
import os, struct, sys
path = sys.argv[1]
if not os.path.exists(path):
    print("no pack file")
else:
    with open(path, "rb") as source:
        head = source.read(8)
    count = struct.unpack("<I", head[4:8])[0] if len(head) == 8 and head[:4] == b"qxdr" else 0
    print("pack file: %d records, %.1f MiB" % (count, os.path.getsize(path) / 1048576.0))
EOF
}

run_load() {
    # $1: up or down; $2: host:port of the service
    local mode=$1 address=$2
    rm -rf "$work/$mode"
    mkdir -p "$work/$mode/config" "$work/$mode/reports"
    say "posting $events events from $threads threads, service $mode ($address)"
    env QXDATA_REPORT_REPORT_HOST="$address" QXDATA_REPORT_STRATEGY_HOST="$address" \
        QXDATA_REPORT_DEVICE_HOST="$address" QXDATA_REPORT_GET_FALLBACK="127.0.0.1:$closed_port" \
        QXDATA_REPORT_POST_FALLBACK="127.0.0.1:$closed_port" QXDATA_REPORT_LOG_FOLDER="$work/$mode/reports/" \
        XDG_CONFIG_HOME="$work/$mode/config" \
        "$load" "$events" "$threads" "$work/$mode/pack.bin" >"$work/$mode/result.txt" 2>"$work/$mode/stderr.txt" ||
        fail "report_post_load failed ($mode): $(tail -3 "$work/$mode/stderr.txt")"
    sed "s/^/  $mode: /" "$work/$mode/result.txt"
    echo "  $mode: $(pack_summary "$work/$mode/pack.bin")"
    if [ -n "${service_log:-}" ] && [ -f "$service_log" ]; then
        echo "  $mode: reports the service received: $(grep -c '"/d.gif"' "$service_log" || true)"
    fi
}

rm -f "$work/service.port"
python3 "$top/tests/servers/analytics_service.py" --log "$work/service.jsonl" --port-file "$work/service.port" \
    >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_for_port_file "$work/service.port" "analytics service"
: >"$work/service.jsonl"
service_log=$work/service.jsonl
run_load up "127.0.0.1:$(tr -d '\n' <"$work/service.port")"
cleanup
service_pid=""
service_log=""
run_load down "127.0.0.1:$closed_port"

python3 - "$work/up/result.txt" "$work/down/result.txt" <<'EOF'
import sys
def read(path):
    values = {}
    with open(path) as source:
        for line in source:
            words = line.split()
            for key, value in zip(words[::2], words[1::2]):
                try:
                    values[key] = float(value)
                except ValueError:
                    pass
    return values
verdicts = []
for mode, path in (("up", sys.argv[1]), ("down", sys.argv[2])):
    values = read(path)
    rate, p99 = values.get("accepted_per_second", 0), values.get("p99_us", 1e9)
    verdicts.append("%s: %.0f events/s (goal >= 500000) %s, p99 %.1f us (goal <= 50) %s" % (
        mode, rate, "met" if rate >= 500000 else "MISSED", p99, "met" if p99 <= 50 else "MISSED"))
    if mode == "down":
        memory = values.get("peak_rss_mib", 1e9)
        verdicts.append("down: peak memory %.1f MiB (goal < 64) %s" % (memory, "met" if memory < 64 else "MISSED"))
print("\n".join(verdicts))
EOF
