#!/usr/bin/env bash
# Updates an empty game folder from a release of 1,000 files (1 GiB of content) served by
# nginx on 127.0.0.1, and in the same run fetches the same files with
# `curl --parallel --parallel-max 48`; prints both times and the ratio updater/curl
# (goal: at most 1.2).
#
#   bench/update_download_bench.sh
#
# Environment:
#   BENCH_WORK    work folder (default build/bench-work); the release is built once
#                 under it (bench/make_bench_release.py) and reused by later runs
#   BENCH_BUILD   build folder of the Release updater (default build/bench, configured
#                 and built here unless BENCH_NO_BUILD=1)
#   BENCH_RUNS    timed runs of each side; the best counts (default 3)
#   BENCH_SCALE   fraction of the release's sizes and counts (default 1; for trials)
#   BENCH_TIMEOUT seconds one updater run may take (default 900)
# nginx runs as the current user with its own prefix, pid and log paths; it is installed
# with apt-get only when missing. Servers started here are stopped on exit.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-$top/build/bench-work}/update-download
name=update_download_bench
. "$top/bench/bench_common.sh"

PATH=$PATH:/usr/sbin:/sbin
if ! command -v nginx >/dev/null; then
    say "installing nginx (apt-get)"
    [ "$(id -u)" = 0 ] || fail "nginx is missing and installing it needs root"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >&2 \
        || fail "apt-get could not install nginx"
fi
for tool in curl python3 nginx; do
    command -v "$tool" >/dev/null || fail "missing: $tool"
done

build_release_updater
release=$work/release
template=$work/game-template
nginx_pid=""
service_pid=""
stop_servers() {
    for pid in $nginx_pid $service_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_servers EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }

say "starting nginx on 127.0.0.1"
nginx_dir=$work/nginx
rm -rf "$nginx_dir"
mkdir -p "$nginx_dir/logs" "$nginx_dir/temp"
nginx_port=$(free_port)
user_line=""
# A master started by root would hand the workers to another user, who might not read the release.
[ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$nginx_dir/nginx.conf" <<EOF
$user_line
worker_processes 4;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    default_type application/octet-stream;
    client_body_temp_path $nginx_dir/temp/body;
    proxy_temp_path $nginx_dir/temp/proxy;
    fastcgi_temp_path $nginx_dir/temp/fastcgi;
    uwsgi_temp_path $nginx_dir/temp/uwsgi;
    scgi_temp_path $nginx_dir/temp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $release;
        location / { }
    }
}
EOF
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/logs/error.log" &
nginx_pid=$!
host=http://127.0.0.1:$nginx_port

say "building the release (reused when it exists) in $release"
python3 "$top/bench/make_bench_release.py" --layout download --release "$release" --game "$template" \
    --host "$host" --scale "$scale" >&2

for _ in $(seq 1 100); do
    curl -s -o /dev/null "$host/version_service.json" && break
    sleep 0.1
done
curl -sf -o /dev/null "$host/version_service.json" || fail "nginx did not answer: $(cat "$nginx_dir/logs/error.log")"

say "starting the version service (its reply names nginx as the download host)"
start_version_service

mapfile -t files <"$release/host_files.txt"
bytes=$(cd "$release" && cat host_files.txt | xargs -d '\n' stat -c %s | awk '{ s += $1 } END { printf "%.0f\n", s }')
say "${#files[@]} files, $((bytes / 1048576)) MiB as published (gzip files)"

# Both sides read the release from the page cache.
(cd "$release" && xargs -d '\n' cat <host_files.txt >/dev/null)

curl_config=$work/curl.config
curl_out=$work/curl-out
: >"$curl_config"
for file in "${files[@]}"; do
    printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$host" "$file" "$curl_out" "$file" >>"$curl_config"
done

run_curl() {
    rm -rf "$curl_out"
    sync
    local start end
    start=$(now)
    curl --parallel --parallel-max 48 --create-dirs --fail --no-progress-meter -K "$curl_config" || fail "curl failed"
    end=$(now)
    local got
    got=$(find "$curl_out" -type f | wc -l)
    [ "$got" = "${#files[@]}" ] || fail "curl fetched $got of ${#files[@]} files"
    python3 -c "print($end - $start)"
}

game=$work/game
run_updater() {
    rm -rf "$game" "$work/home" "$work/config"
    mkdir -p "$game/bin" "$work/home" "$work/config"
    cp "$updater" "$game/bin/updater"
    find "$build" -name 'libqxdata_report_telvo.so*' -exec cp -P {} "$game/bin/" \; 2>/dev/null || true
    python3 "$top/tools/make_channels.py" cn_prod_Pelto "$game/bin/channels.ini"
    cp "$template/vellmark.version" "$game/"
    sync
    local start end status=0
    start=$(now)
    HOME=$work/home XDG_CONFIG_HOME=$work/config UPDATER_MESSAGEBOX_ANSWER=ok \
        timeout "$limit" "$game/bin/updater" -noconfigwrite \
        -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$service_port; Set launcher_versionServiceSecure 0" \
        >"$work/updater.out" 2>&1 || status=$?
    end=$(now)
    if [ "$status" != 0 ]; then
        echo "--- last lines of $game/vellmark_update.log ---" >&2
        tail -n 5 "$game/vellmark_update.log" >&2 2>/dev/null || true
        fail "the updater ended with exit code $status after $(python3 -c "print(round($end - $start, 2))") s"
    fi
    python3 -c "print($end - $start)"
}

# A fast wrong answer is no answer: every file of the manifest must be in place.
check_install() {
    # The game client runs on after the updater has ended.
    for _ in $(seq 1 50); do
        [ -e "$game/client_started" ] && break
        sleep 0.1
    done
    python3 - "$release/manifest.xml" "$game" <<'PY' || fail "the game folder does not hold the release"
import hashlib, os, re, sys, zipfile
manifest, game = sys.argv[1], sys.argv[2]
text = open(manifest, encoding="utf-8").read()
version = re.search(r'<manifest [^>]*version="([^"]*)"', text).group(1)
installed = open(os.path.join(game, "vellmark.version"), encoding="utf-8").read()
problems = [] if 'version="%s"' % version in installed else ["version file does not name " + version]
archives = {}
for element in re.findall(r"<file [^>]*/>", text):
    attributes = dict(re.findall(r'(\w+)="([^"]*)"', element))
    path = attributes["path"]
    if "archive" in attributes:
        name = os.path.join(game, attributes["mod"], attributes["archive"] + "0.q5z")
        if name not in archives:
            archives[name] = zipfile.ZipFile(name) if os.path.exists(name) else None
        data = archives[name].read(path) if archives[name] and path in archives[name].namelist() else None
    else:
        target = os.path.join(game, path)
        data = open(target, "rb").read() if os.path.isfile(target) else None
    if data is None or hashlib.sha1(data).hexdigest() != attributes["hash"]:
        problems.append(path)
if not os.path.exists(os.path.join(game, "client_started")):
    problems.append("the game client was not started")
if problems:
    print("%d problem(s), first: %s" % (len(problems), problems[:3]), file=sys.stderr)
    sys.exit(1)
PY
}

best_curl=""
best_updater=""
for round in $(seq 1 "$runs"); do
    curl_time=$(run_curl)
    say "round $round: curl $(printf '%.2f' "$curl_time") s"
    updater_time=$(run_updater)
    check_install
    say "round $round: updater $(printf '%.2f' "$updater_time") s (game folder checked)"
    best_curl=$(python3 -c "print(min(x for x in [$curl_time, ${best_curl:-$curl_time}]))")
    best_updater=$(python3 -c "print(min(x for x in [$updater_time, ${best_updater:-$updater_time}]))")
done

python3 - "$best_updater" "$best_curl" "${#files[@]}" "$bytes" "$release/bench_release.json" <<'PY'
import json, sys
updater, curl, count, size = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
content = json.load(open(sys.argv[5]))["content_bytes"]
print("%d files, %.0f MiB of content in %.0f MiB of gzip files from nginx on 127.0.0.1, page cache warm, "
      "best of the runs" % (count, content / 1048576, size / 1048576))
print("updater (start to exit, empty game folder): %.2f s (%.0f MiB/s)" % (updater, size / 1048576 / updater))
print("curl --parallel --parallel-max 48:          %.2f s (%.0f MiB/s)" % (curl, size / 1048576 / curl))
print("ratio updater/curl: %.2f (goal <= 1.2)" % (updater / curl))
PY
