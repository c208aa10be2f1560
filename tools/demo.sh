#!/usr/bin/env bash
# Demo: builds the release updater, publishes a small demo build of the game on a local
# HTTPS version service and download host (127.0.0.1 only), and runs the updater against
# it in a throw-away game folder, with a stand-in analytics service (127.0.0.1 too) that
# receives the updater's milestones. Exits 0 when the updater behaved as expected.
#
#   tools/demo.sh            everything (installs missing packages first)
#
# Environment (README, "Set-up commands for a new machine", has the table):
# DEMO_JOBS (compile jobs, default the processor count), DEMO_BUILD_DIR (default
# build/release), DEMO_WORK_DIR (default a new temporary folder, removed at the end unless
# DEMO_KEEP=1), DEMO_SKIP_DEPS=1 skips the package step, DEMO_BIG_FILE=<bytes> adds a large
# file to the release (a longer update to watch; at most 4294967295 bytes with its gzip
# framing, the largest file an update carries; each run's time limit grows with it).
# With DISPLAY set the updater shows its launcher window on that display.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${DEMO_BUILD_DIR:-$top/build/release}
say() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*" >&2; exit 1; }
# Waits until a stand-in service wrote its port into $1 (its errors go to $2).
wait_for_port_file() {
    for _ in $(seq 1 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    fail "a service did not start: $(cat "$2")"
}

big_file=${DEMO_BIG_FILE:-0}
case $big_file in
    '' | *[!0-9]*) fail "DEMO_BIG_FILE must be a number of bytes, not '$big_file'" ;;
esac
# nproc counts the processors this process may use (a taskset or a container's limit).
jobs=${DEMO_JOBS:-$(nproc)}
case $jobs in
    '' | *[!0-9]* | 0) fail "DEMO_JOBS must be a number of compile jobs of at least 1, not '$jobs'" ;;
esac

if [ "${DEMO_SKIP_DEPS:-0}" != 1 ]; then
    say "Installing missing packages (tools/install-deps.sh demo)"
    "$here/install-deps.sh" demo || fail "package installation failed"
fi

say "Building the release updater in $build ($jobs compile jobs; DEMO_JOBS sets them)"
build_start=$SECONDS
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_TESTS=OFF -DVM_BUILD_BENCH=OFF >/dev/null ||
    fail "configuring the build in $build failed (the messages above say why)"
cmake --build "$build" -j"$jobs" --target updater || fail "the build failed (the messages above say why)"
echo "build: $((SECONDS - build_start)) s"
updater_binary=$(find "$build" -type f -name updater -perm -u+x | head -n 1)
[ -n "$updater_binary" ] || fail "no updater program in $build"

work=${DEMO_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/updater-demo-XXXXXX")}
server_pid=""
analytics_pid=""
# Says where the work folder is and what to look at in it, or that it was removed.
cleanup() {
    local status=$?
    for pid in $server_pid $analytics_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    {
        echo
        if [ -z "${DEMO_WORK_DIR:-}" ] && [ "${DEMO_KEEP:-0}" != 1 ]; then
            rm -rf "$work"
            echo "The work folder $work was removed; DEMO_KEEP=1 keeps it."
        else
            echo "The work folder $work is kept; in it:"
            # Each entry: a file the line needs, its name as shown, what it holds.
            printf '%s\t%s\t%s\n' \
                game game/ "the updated game folder; the updater's update log is game/vellmark_update.log" \
                game-offline game-offline/ "the offline run's game folder, with its own vellmark_update.log" \
                requests.jsonl requests.jsonl "the requests the version service and download host received" \
                analytics.jsonl analytics.jsonl "the requests the stand-in analytics service received" \
                updater-first.out "updater-<run>.out" "the updater's output of each run (first, second, offline)" |
                while IFS=$'\t' read -r needs shown holds; do
                    if [ -e "$work/$needs" ]; then printf '  %-18s %s\n' "$shown" "$holds"; fi
                done
        fi
    } >&$((status == 0 ? 1 : 2))
}
trap cleanup EXIT

game=$work/game
mkdir -p "$game/bin" "$work/home" "$work/config"
say "Preparing the game folder $game"
# The updater's root folder is the parent of its program folder.
cp "$updater_binary" "$game/bin/updater"
# The analytics library is found beside the program (its run path is $ORIGIN).
library=$(dirname "$updater_binary")/libqxdata_report_telvo.so
[ -f "$library" ] || fail "no analytics library beside $updater_binary"
cp "$library" "$game/bin/"
python3 "$here/make_channels.py" cn_prod_Pelto "$game/bin/channels.ini" || fail "writing the channel file failed"

say "Making the test certificate authority (written as ca-bundle.crt into the game folder)"
sh "$top/tests/servers/make_test_ca.sh" "$work/ca" "Updater Demo" >/dev/null ||
    fail "making the test certificate authority failed (tests/servers/make_test_ca.sh needs the openssl command)"
cp "$work/ca/ca.crt" "$game/ca-bundle.crt"

say "Building the demo release (tools/make_demo_release.py) and the launcher window's files"
# The release carries the updater's own files too (the same build here, so no self-update).
python3 "$here/make_demo_release.py" --release "$work/release" --game "$game" --installed 1.0.0.0 --version 1.0.0.1 \
    --big-file "$big_file" --updater-file "bin/updater=$game/bin/updater" \
    --updater-file "bin/libqxdata_report_telvo.so=$game/bin/libqxdata_report_telvo.so" ||
    fail "making the demo release failed (the messages above say why)"
python3 "$here/make_launcher_files.py" "$game" || fail "writing the launcher window's files failed"
if [ -n "${DISPLAY:-}" ]; then
    echo "DISPLAY is $DISPLAY: the updater shows its launcher window there"
else
    echo "no DISPLAY: the updater runs without its window (see the README to watch it)"
fi

say "Starting the version service and download host on 127.0.0.1"
python3 "$top/tests/servers/version_service.py" --script "$work/release/version_service.json" \
    --log "$work/requests.jsonl" --cert "$work/ca/server.crt" --key "$work/ca/server.key" \
    --port-file "$work/port" >"$work/service.out" 2>"$work/service.err" &
server_pid=$!
wait_for_port_file "$work/port" "$work/service.err"
port=$(tr -d '\n' <"$work/port")
echo "service at https://127.0.0.1:$port"

say "Starting the stand-in analytics service on 127.0.0.1"
python3 "$top/tests/servers/analytics_service.py" --log "$work/analytics.jsonl" --port-file "$work/analytics_port" \
    >"$work/analytics.out" 2>"$work/analytics.err" &
analytics_pid=$!
wait_for_port_file "$work/analytics_port" "$work/analytics.err"
analytics=127.0.0.1:$(tr -d '\n' <"$work/analytics_port")
echo "analytics service at http://$analytics"

# Each run of the updater gets two minutes, and as long again as the large file takes at
# 10 MB/s (fetched, inflated and written): enough for any machine that works at all, while
# a run that hangs still ends.
run_limit=$((120 + big_file / 10000000))
echo "time limit of each updater run: $run_limit s"

now() { date +%s.%N; }
run_updater() {
    # $1: name of the run, for its output and timing files; further arguments are put
    # before the updater (a wrapper such as unshare); $analytics_env names the analytics
    # hosts. The start time is taken just before the program runs, the exit time once
    # timeout returns.
    local name=$1
    shift
    set +e
    now >"$work/time-start-$name"
    env HOME="$work/home" XDG_CONFIG_HOME="$work/config" UPDATER_MESSAGEBOX_ANSWER=ok \
        QXDATA_REPORT_LOG_FOLDER="$work/reportsdk/" ${analytics_env[@]+"${analytics_env[@]}"} \
        timeout "$run_limit" "$@" "$game/bin/updater" -noconfigwrite \
        -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$port; Set launcher_versionServiceSecure 1" \
        >"$work/updater-$name.out" 2>&1
    status=$?
    now >"$work/time-exit-$name"
    set -e
    echo "updater exit code: $status"
    # The game client is started as the updater ends; give it a moment to write its line.
    for _ in $(seq 1 50); do
        [ -s "$game/game_started.log" ] && break
        sleep 0.1
    done
    # The game client's time is when it wrote its line (the file's modification time).
    stat -c %.9Y "$game/game_started.log" >"$work/time-game-$name" 2>/dev/null || true
}
# The lines of a service's log so far (none before its first request).
count_lines() {
    if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}
analytics_env=(QXDATA_REPORT_REPORT_HOST="$analytics" QXDATA_REPORT_STRATEGY_HOST="$analytics"
    QXDATA_REPORT_DEVICE_HOST="$analytics")

# The folder as it was before the update, for the offline run below.
cp -a "$game" "$work/game-before"

say "First run: the game folder holds build 1.0.0.0, the service offers 1.0.0.1"
run_updater first
first_status=$status
requests_after_first=$(count_lines "$work/requests.jsonl")
reports_after_first=$(count_lines "$work/analytics.jsonl")
mv "$game/game_started.log" "$work/game_started-first.log" 2>/dev/null || true

say "Second run: the game is up to date"
run_updater second
second_status=$status

# A player offline or behind a firewall: the same update again, with the analytics
# library's own hosts and fallback addresses (none of them answers here) and, where a
# private mount namespace can be made (as root), a name server that never answers.
say "Offline run: the same update with the analytics hosts unreachable"
requests_before_offline=$(count_lines "$work/requests.jsonl")
mv "$game" "$work/game-updated"
cp -a "$work/game-before" "$game"
analytics_env=()
offline_wrapper=()
dns_pid=""
dns_note="the system's name server"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
    # A name server on a loopback address that takes every question and answers none;
    # it writes the address it took.
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for last in range(153, 200):
    try:
        s.bind(("127.0.0.%d" % last, 53))
        break
    except OSError:
        continue
else:
    sys.exit("no free loopback address for the name server")
open(sys.argv[1], "w").write("127.0.0.%d" % last)
while True:
    s.recvfrom(4096)
' "$work/dns_ready" 2>"$work/dns.err" &
    dns_pid=$!
    for _ in $(seq 1 50); do [ -s "$work/dns_ready" ] && break; sleep 0.1; done
    if [ -s "$work/dns_ready" ]; then
        # The hosts file knows localhost only: this machine's own name goes to the name
        # server too, as on many a player's machine.
        printf 'nameserver %s\n' "$(cat "$work/dns_ready")" >"$work/resolv.conf"
        printf '127.0.0.1 localhost\n::1 localhost\n' >"$work/hosts"
        offline_wrapper=(unshare -m sh -c \
            'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"' \
            sh "$work/resolv.conf" "$work/hosts")
        dns_note="a name server that never answers, asked for this machine's own name too"
    fi
fi
echo "analytics hosts: the library's own names and fallback addresses; name lookups: $dns_note"
run_updater offline ${offline_wrapper[@]+"${offline_wrapper[@]}"}
offline_status=$status
if [ -n "$dns_pid" ]; then
    kill "$dns_pid" 2>/dev/null || true
    wait "$dns_pid" 2>/dev/null || true
fi
rm -rf "$work/game-offline"
mv "$game" "$work/game-offline"
mv "$work/game-updated" "$game"

# Times from the updater's start, which the script takes just before it runs the program:
# the requests' arrival at the service, the time the demo game client wrote its line into
# game_started.log, and the updater's exit as the script saw it (once timeout returned).
# Plain figures, with no goals to judge them by.
say "Times from the updater's start"
echo "(requests as the service saw them arrive; the updater starts the game client shortly before it ends, so the"
echo "client's line and the exit the script sees can come in either order)"
python3 - "$work" "$requests_after_first" "$requests_before_offline" <<'EOF'
import json, os, sys
work, split, offline_from = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
requests = []
# No log when the service never had a request; the verdict below says so.
if os.path.exists(work + "/requests.jsonl"):
    with open(work + "/requests.jsonl") as source:
        requests = [json.loads(line) for line in source if line.strip()]
with open(work + "/release/version_service.json") as source:
    manifest = json.load(source)["versions"]["default"]["manifest"]["manifestHash"]


def read_time(name):
    try:
        with open("%s/time-%s" % (work, name)) as source:
            return float(source.read().strip())
    except (OSError, ValueError):
        return None


def first_arrival(batch, test):
    times = [r["time"] for r in batch if test(r)]
    return min(times) if times else None


def show(label, value, start):
    return "%s %s" % (label, "-" if value is None else "%.3f s" % (value - start))


for name, batch in (("first", requests[:split]), ("second", requests[split:offline_from]),
                    ("offline", requests[offline_from:])):
    start = read_time("start-" + name)
    if start is None:
        continue
    files = [r for r in batch if r["path"].startswith("/archives/")]
    print("%s run: %s; %s; %s; %s; %s" % (
        name, show("version request", first_arrival(batch, lambda r: r["path"] == "/windows/versions"), start),
        show("manifest request", first_arrival(files, lambda r: r["path"].endswith(manifest)), start),
        show("first download request", first_arrival(files, lambda r: not r["path"].endswith(manifest)), start),
        show("game client wrote its line", read_time("game-" + name), start),
        show("updater exit seen by the script", read_time("exit-" + name), start)))
    game, ended = read_time("game-" + name), read_time("exit-" + name)
    if name == "offline" and game is not None and ended is not None:
        print("  the exit came %.3f s after the game client's line: the analytics library's exit wait (up to 10 s "
              "when it cannot reach its service), with the launcher window already gone" % (ended - game))
EOF

# What happened, judged from the service's request log and the game folder.
set +e
python3 - "$work/requests.jsonl" "$game" "$first_status" "$second_status" "$requests_after_first" \
    "$work/game_started-first.log" "$game/game_started.log" "$work/analytics.jsonl" "$reports_after_first" \
    "$requests_before_offline" "$offline_status" "$work/game-offline/game_started.log" <<'EOF'
import hashlib, json, os, re, sys, urllib.parse, zipfile
log, game = sys.argv[1], sys.argv[2]
first_status, second_status, split = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
started_first, started_second = sys.argv[6], sys.argv[7]
analytics_log, analytics_split = sys.argv[8], int(sys.argv[9])
offline_from = int(sys.argv[10])
offline_status, started_offline = int(sys.argv[11]), sys.argv[12]


def json_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as source:
        return [json.loads(line) for line in source if line.strip()]


requests = json_lines(log)
first, second = requests[:split], requests[split:offline_from]
reports = json_lines(analytics_log)


def events(batch):
    """The event paths the analytics service received, in order."""
    found = []
    for report in batch:
        if report["path"] == "/d.gif":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(report["target"]).query)
            found += query.get("eid", [])
    return found


first_events, second_events = events(reports[:analytics_split]), events(reports[analytics_split:])


def downloads(batch):
    return [r["path"] for r in batch if r["path"].startswith("/archives/")]


def version_requests(batch):
    return [r["target"] for r in batch if r["path"] == "/windows/versions"]


with open(os.path.join(game, "vellmark.version")) as source:
    found = re.search(r'version="([^"]*)"\s*/>', source.read())
installed = found.group(1) if found else "?"
print("first run:  exit %d, version requests %s, %d download(s)" %
      (first_status, version_requests(first) or "none", len(downloads(first))))
print("second run: exit %d, version requests %s, %d download(s)" %
      (second_status, version_requests(second) or "none", len(downloads(second))))
print("installed build: %s" % installed)
# The updater posts update_begin as its version check starts and update_success once the
# game is up to date: after the update it installed, or at once when none was needed.
print("analytics, first run:  %s" % (", ".join(first_events) or "no events"))
no_update = "updater/update_success" in second_events and version_requests(second) and not downloads(second)
print("analytics, second run%s: %s" % (" (no update needed)" if no_update else "", ", ".join(second_events) or "no events"))
if first_events or second_events:
    print("  (update_begin: the version check started; update_success: the game is up to date, "
          "with or without an update)")

problems = []
for name, batch in (("first", first_events), ("second", second_events)):
    for milestone in ("updater/run", "updater/update_begin", "updater/start_game"):
        if milestone not in batch:
            problems.append("the %s run did not post %s to the analytics service" % (name, milestone))
    if not any(event.startswith(("updater/update_success", "updater/update_self_success", "updater/update_fail"))
               for event in batch):
        problems.append("the %s run posted neither success nor failure of its update" % name)
if first_status != 0 or second_status != 0 or offline_status != 0:
    problems.append("an updater run did not exit with 0")
if not os.path.exists(started_offline):
    problems.append("the offline run did not start the game client")
if not version_requests(first) or version_requests(first)[0] != "/windows/versions?branch=cn_prod_Pelto":
    problems.append("the first run did not ask the version service for the channel's branch")
if installed != "1.0.0.1":
    problems.append("the game folder does not hold build 1.0.0.1")
if not downloads(first):
    problems.append("the first run downloaded nothing")
if not version_requests(second) or downloads(second):
    problems.append("the second run should ask for the version and download nothing")
for name, path in (("first", started_first), ("second", started_second)):
    if not os.path.exists(path):
        problems.append("the %s run did not start the game client" % name)
    else:
        with open(path) as source:
            print("%s run started the game: %s" % (name, source.read().strip()))

# Every file of the manifest is in place with its content.
checked = 0
if os.path.exists(os.path.join(game, "vellmark.manifest")):
    with open(os.path.join(game, "vellmark.manifest"), encoding="utf-8") as source:
        manifest = source.read()
    for match in re.finditer(r"<file ([^>]*)/>", manifest):
        attributes = dict(re.findall(r'(\w+)="([^"]*)"', match.group(1)))
        path = attributes["path"]
        try:
            # Read a piece at a time: the large file may be bigger than the memory.
            digest = hashlib.sha1()
            if attributes.get("archive"):
                archive = os.path.join(game, attributes["mod"], attributes["archive"] + "0.q5z")
                with zipfile.ZipFile(archive) as bundle, bundle.open(path) as source:
                    for piece in iter(lambda: source.read(1 << 20), b""):
                        digest.update(piece)
            else:
                with open(os.path.join(game, path), "rb") as source:
                    for piece in iter(lambda: source.read(1 << 20), b""):
                        digest.update(piece)
        except (OSError, KeyError, zipfile.BadZipFile) as error:
            problems.append("%s cannot be read: %s" % (path, error))
            continue
        if digest.hexdigest() != attributes["hash"]:
            problems.append("%s does not have the manifest's content" % path)
        checked += 1
else:
    problems.append("no vellmark.manifest was saved")
print("files checked against the new manifest: %d" % checked)
if problems:
    for problem in problems:
        print("PROBLEM: " + problem)
    sys.exit(1)
print("RESULT: update installed - the game folder now holds build 1.0.0.1, the game client was started, "
      "a second run found no update, and both runs posted their milestones (run, update begin, success, "
      "game start) to the analytics service; in the second run begin and success are the version check "
      "and its \"no update needed\"")
EOF
verdict=$?
set -e
if [ "$verdict" -ne 0 ]; then
    for name in first second offline; do
        echo "--- updater output ($name run) ---"
        tail -n 40 "$work/updater-$name.out" || true
    done
    echo "--- update log ---"
    tail -n 40 "$game/vellmark_update.log" 2>/dev/null || true
    fail "the updater did not behave as expected"
fi
say "Demo finished"
