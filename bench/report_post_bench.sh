#!/usr/bin/env bash
# Posts events through the analytics library (the shared library the updater loads) with
# the stand-in analytics service up and down, and prints per set-up the events posted per
# second and the callers' time per call (99th percentile and longest):
#   - PostEventWithSrc, the call the updater uses, from one thread, 1,000,000 events, with
#     and without a pack file (goals: at least 500,000 events/s, p99 at most 50 us, the
#     longest call at most 2 ms);
#   - PostImmediately from 4 threads with a pack file (goals: at least 500,000 events/s,
#     p99 at most 50 us; with the service down the process stays under 64 MiB and what is
#     not sent waits in the pack file);
#   - a service that refuses 10 events posted ahead of 45 good ones: the seconds until it
#     has the 45 good ones (goal: at most 1 s).
# Each set-up runs BENCH_RUNS times (default 3); each figure is the best of the runs. The
# calls over 1 ms and the page faults the posting threads took while posting are told
# too: on a virtual machine one fault on fresh memory can hold a call up for
# milliseconds. result.txt of each run has the rest (p50, p99.9, calls over 500 us, context
# switches).
#
#   bench/report_post_bench.sh
#
# Environment:
#   BENCH_WORK    work folder (default build/bench-work)
#   BENCH_BUILD   Release build folder (default build/bench; built here unless
#                 BENCH_NO_BUILD=1)
#   BENCH_EVENTS  events per run (default 1000000); BENCH_THREADS (default 4) for the
#                 PostImmediately runs; BENCH_RUNS (default 3)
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
    # $1: up or down; $2: host:port of the service; $3: immediate, src or refused;
    # $4: threads; $5: pack or nopack; $6: run number
    local mode=$1 address=$2 call=$3 count=$4 pack=$5 run=$6
    local setup="$call-$count-$pack-$mode"
    local dir="$work/$setup/$run"
    rm -rf "$dir"
    mkdir -p "$dir/config" "$dir/reports"
    local pack_file=-
    [ "$pack" = pack ] && pack_file="$dir/pack.bin"
    local events_here=$events
    [ "$call" = refused ] && events_here=0
    say "$setup, run $run: $call from $count thread(s), $pack, service $mode ($address)"
    env QXDATA_REPORT_REPORT_HOST="$address" QXDATA_REPORT_STRATEGY_HOST="$address" \
        QXDATA_REPORT_DEVICE_HOST="$address" QXDATA_REPORT_GET_FALLBACK="127.0.0.1:$closed_port" \
        QXDATA_REPORT_POST_FALLBACK="127.0.0.1:$closed_port" QXDATA_REPORT_LOG_FOLDER="$dir/reports/" \
        XDG_CONFIG_HOME="$dir/config" \
        "$load" "$call" "$events_here" "$count" "$pack_file" "$work/service.jsonl" >"$dir/result.txt" \
        2>"$dir/stderr.txt" || fail "report_post_load failed ($setup): $(tail -3 "$dir/stderr.txt")"
    sed "s/^/  $setup: /" "$dir/result.txt" >&2
    if [ "$pack" = pack ]; then
        echo "  $setup: $(pack_summary "$pack_file")" >&2
    fi
}

mkdir -p "$work"
rm -f "$work/service.port"
echo '{"query_routes": [["refuse_me", {"status": 500}]]}' >"$work/service.json"
python3 "$top/tests/servers/analytics_service.py" --script "$work/service.json" --log "$work/service.jsonl" \
    --port-file "$work/service.port" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
wait_for_port_file "$work/service.port" "analytics service"
up="127.0.0.1:$(tr -d '\n' <"$work/service.port")"
down="127.0.0.1:$closed_port"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq 1 "$runs"); do
    for mode in up down; do
        address=$up
        [ "$mode" = down ] && address=$down
        : >"$work/service.jsonl"
        run_load "$mode" "$address" src 1 pack "$run"
        run_load "$mode" "$address" src 1 nopack "$run"
        run_load "$mode" "$address" immediate "$threads" pack "$run"
    done
    : >"$work/service.jsonl"
    run_load up "$up" refused 1 nopack "$run"
done

python3 - "$work" "$runs" "$threads" "$load_before" <<'EOF'
import os, sys
work, runs, threads, load_before = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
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
def runs_of(setup):
    return [read(os.path.join(work, setup, str(run), "result.txt")) for run in range(1, runs + 1)]
def met(ok):
    return "met" if ok else "MISSED"
load_after = " ".join(open("/proc/loadavg").read().split()[:3])
lines = ["best of %d runs; load average before %s, after %s (%d cores)" % (
    runs, load_before, load_after, os.cpu_count())]
for call, count in (("src", "1"), ("immediate", threads)):
    for pack in (("pack", "nopack") if call == "src" else ("pack",)):
        for mode in ("up", "down"):
            setup = "%s-%s-%s-%s" % (call, count, pack, mode)
            results = runs_of(setup)
            rate = max(r.get("calls_per_second", 0) for r in results)
            p99 = min(r.get("p99_us", 1e9) for r in results)
            line = "%s: %.0f events/s (goal >= 500000) %s, p99 %.1f us (goal <= 50) %s" % (
                setup, rate, met(rate >= 500000), p99, met(p99 <= 50))
            if call == "src":
                longest = min(r.get("longest_us", 1e9) for r in results)
                line += ", longest %.1f us (goal <= 2000) %s" % (longest, met(longest <= 2000))
                line += ", calls over 1 ms %.0f" % min(r.get("calls_over_1ms", -1) for r in results)
            line += ", taken %.0f/s" % max(r.get("accepted_per_second", 0) for r in results)
            line += ", callers' page faults %.0f" % min(r.get("caller_page_faults", -1) for r in results)
            if call == "immediate" and mode == "down":
                memory = min(r.get("peak_rss_mib", 1e9) for r in results)
                line += ", peak memory %.1f MiB (goal < 64) %s" % (memory, met(memory < 64))
            lines.append(line)
delivered = [r.get("good_delivered_seconds", -1) for r in runs_of("refused-1-nopack-up")]
delivered = [d for d in delivered if d >= 0]
best = min(delivered) if delivered else -1
lines.append("refused-1-nopack-up: the 45 good events behind 10 refused ones reached the service in %.3f s "
             "(goal <= 1) %s" % (best, met(0 <= best <= 1)))
print("\n".join(lines))
EOF
