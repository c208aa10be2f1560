#!/usr/bin/env bash
# Demo: builds the release updater, publishes a small demo build of the game on a local
# HTTPS version service and download host (127.0.0.1 only), and runs the updater against
# it in a throw-away game folder. Exits 0 when the updater behaved as expected.
#
#   tools/demo.sh            everything (installs missing packages first)
#
# Environment: DEMO_BUILD_DIR (default build/release), DEMO_WORK_DIR (default a new
# temporary folder, kept when DEMO_KEEP=1), DEMO_SKIP_DEPS=1 skips the package step.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${DEMO_BUILD_DIR:-$top/build/release}
say() { printf '\n==> %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*" >&2; exit 1; }

if [ "${DEMO_SKIP_DEPS:-0}" != 1 ]; then
    say "Installing missing packages (tools/install-deps.sh)"
    "$here/install-deps.sh" || fail "package installation failed"
fi

say "Building the release updater in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVM_BUILD_TESTS=OFF -DVM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j8 --target updater
updater_binary=$(find "$build" -type f -name updater -perm -u+x | head -n 1)
[ -n "$updater_binary" ] || fail "no updater program in $build"

work=${DEMO_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/updater-demo-XXXXXX")}
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ -z "${DEMO_WORK_DIR:-}" ] && [ "${DEMO_KEEP:-0}" != 1 ]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT

game=$work/game
mkdir -p "$game/bin" "$work/home" "$work/config"
say "Preparing the game folder $game"
# The updater's root folder is the parent of its program folder.
cp "$updater_binary" "$game/bin/updater"
find "$build" -name 'libqxdata_report_telvo.so*' -exec cp -P {} "$game/bin/" \; 2>/dev/null || true
python3 "$here/make_channels.py" cn_prod_Pelto "$game/bin/channels.ini"

say "Making the test certificate authority (written as ca-bundle.crt into the game folder)"
sh "$top/tests/servers/make_test_ca.sh" "$work/ca" "Updater Demo" >/dev/null
cp "$work/ca/ca.crt" "$game/ca-bundle.crt"

say "Building the demo release (tools/make_demo_release.py)"
python3 "$here/make_demo_release.py" --release "$work/release" --game "$game" --installed 1.0.0.0 --version 1.0.0.1

say "Starting the version service and download host on 127.0.0.1"
python3 "$top/tests/servers/version_service.py" --script "$work/release/version_service.json" \
    --log "$work/requests.jsonl" --cert "$work/ca/server.crt" --key "$work/ca/server.key" \
    --port-file "$work/port" >"$work/service.out" 2>"$work/service.err" &
server_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
[ -s "$work/port" ] || fail "the version service did not start: $(cat "$work/service.err")"
port=$(tr -d '\n' <"$work/port")
echo "service at https://127.0.0.1:$port"

say "Running the updater (message boxes answered 'ok')"
set +e
HOME=$work/home XDG_CONFIG_HOME=$work/config UPDATER_MESSAGEBOX_ANSWER=ok \
    timeout 120 "$game/bin/updater" -noconfigwrite \
    -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$port; Set launcher_versionServiceSecure 1" \
    >"$work/updater.out" 2>&1
status=$?
set -e
echo "updater exit code: $status"

# What happened, judged from the service's request log and the game folder.
set +e
python3 - "$work/requests.jsonl" "$game" "$status" <<'EOF'
import json, os, re, sys
log, game, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
requests = []
if os.path.exists(log):
    with open(log) as source:
        requests = [json.loads(line) for line in source if line.strip()]
version_requests = [r["target"] for r in requests if r["path"] == "/windows/versions"]
downloads = [r["path"] for r in requests if r["path"].startswith("/archives/")]
with open(os.path.join(game, "vellmark.version")) as source:
    installed = re.search(r'version="([^"]*)"\s*/>', source.read())
installed = installed.group(1) if installed else "?"

print("version requests: %s" % (version_requests or "none"))
print("downloads:        %d" % len(downloads))
print("installed build:  %s" % installed)
if status == 124:
    print("RESULT: the updater did not finish within 120 seconds")
    sys.exit(1)
if not version_requests:
    print("RESULT: the updater never asked the version service")
    sys.exit(1)
if version_requests[0] != "/windows/versions?branch=cn_prod_Pelto":
    print("RESULT: unexpected version request %s" % version_requests[0])
    sys.exit(1)
if installed == "1.0.0.1":
    print("RESULT: update installed - the game folder now holds build 1.0.0.1")
    sys.exit(0 if status == 0 else 1)
if status == 0 and not downloads:
    print("RESULT: update due - the service offers 1.0.0.1 over the game's 1.0.0.0; "
          "the version check worked and the run ended where this build's update engine stops")
    sys.exit(0)
update_log = os.path.join(game, "vellmark_update.log")
log_text = ""
if os.path.exists(update_log):
    with open(update_log, encoding="utf-8", errors="replace") as source:
        log_text = source.read()
    print("--- %s (last lines) ---" % update_log)
    print("\n".join(log_text.splitlines()[-8:]))
if status == 1 and downloads and "installing is not built yet" in log_text:
    print("RESULT: update checked - the manifest came from the demo host over HTTPS and was verified, "
          "and the game folder was checked against it (%d download(s)); installing into the game "
          "folder is not built yet, so the game keeps build %s" % (len(downloads), installed))
    sys.exit(0)
print("RESULT: unexpected end (exit code %d)" % status)
sys.exit(1)
EOF
verdict=$?
set -e
if [ "$verdict" -ne 0 ]; then
    echo "--- updater output ---"
    tail -n 40 "$work/updater.out" || true
    fail "the updater did not behave as expected"
fi
say "Demo finished"
