#!/usr/bin/env bash
# Updates an empty game folder from a release served by nginx on 127.0.0.1, over HTTP and
# over HTTPS (a throw-away test authority, trusted by the updater through the game
# folder's "ca-bundle.crt" and by curl through --cacert), and in the same run fetches the
# same files with `curl --parallel --parallel-max 48`, and times the standard single-stream
# inflaters (`gzip -dc` and ISA-L's `igzip -dc`, output to /dev/null) on the largest served
# file. For each release and scheme it prints the updater's and curl's times, the floor (the
# larger of curl's time and the fastest inflater's: no updater can beat either) with the
# updater's ratio to it (goal: at most 1.15), the ratio updater/curl, and the updater's peak
# resident memory (VmHWM, goal: at most 256 MiB). For the encrypted release the inflaters run
# on the gzip form the huge file decrypts to (bench/make_bench_release.py keeps it beside the
# release). Releases:
#   download  1,000 files, 1 GiB of content, sizes spread over four orders of magnitude
#   bigfile       one file of 2 GiB and 999 small ones
#   bigarchive    the same with the 2 GiB file in an archive
#   bigencrypted  the same with the 2 GiB file encrypted
#
#   bench/update_download_bench.sh
#
# Environment:
#   BENCH_WORK     work folder (default build/bench-work); each release is built once
#                  under it (bench/make_bench_release.py) and reused by later runs
#   BENCH_BUILD    build folder of the Release updater (default build/bench, configured
#                  and built here unless BENCH_NO_BUILD=1)
#   BENCH_RUNS     timed runs of each side; the best counts (default 3)
#   BENCH_SCALE    fraction of the releases' sizes and counts (default 1; for trials)
#   BENCH_TIMEOUT  seconds one updater run may take (default 900)
#   BENCH_LAYOUTS  releases to time (default "download bigfile bigarchive bigencrypted")
#   BENCH_SCHEMES  schemes to time (default "http https")
#   BENCH_WRAP     a command put in front of the updater (e.g. "perf record -g -o F --"),
#                  for profiles; its figures then include the wrapper
# nginx runs as the current user with its own prefix, pid and log paths; it and isal (igzip)
# are installed with apt-get only when missing (without igzip the floor is gzip's). Servers
# started here are stopped on exit.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
base_work=${BENCH_WORK:-$top/build/bench-work}/update-download
work=$base_work
name=update_download_bench
. "$top/bench/bench_common.sh"
layouts=${BENCH_LAYOUTS:-download bigfile bigarchive bigencrypted}
schemes=${BENCH_SCHEMES:-http https}
wrap=${BENCH_WRAP:-}

PATH=$PATH:/usr/sbin:/sbin
if ! command -v nginx >/dev/null; then
    say "installing nginx (apt-get)"
    [ "$(id -u)" = 0 ] || fail "nginx is missing and installing it needs root"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx >&2 \
        || fail "apt-get could not install nginx"
fi
if ! command -v igzip >/dev/null && [ "$(id -u)" = 0 ]; then
    say "installing isal (apt-get) for igzip"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends isal >&2 ||
        say "isal could not be installed: the floor is gzip's alone"
fi
for tool in curl python3 nginx openssl gzip; do
    command -v "$tool" >/dev/null || fail "missing: $tool"
done

build_release_updater
nginx_pid=""
service_pid=""
stop_servers() {
    stop_pids $nginx_pid $service_pid
    nginx_pid=""
    service_pid=""
}
trap stop_servers EXIT

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs a command; prints its wall time in seconds and its peak resident memory in KiB
# (the kernel's high-water mark of the process, VmHWM, as wait4 reports it at exit) on
# stderr's last line. The command's exit status is the helper's.
measured() {
    python3 -c '
import os, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:])
_, status, usage = os.wait4(child.pid, 0)
elapsed = time.monotonic() - start
print("%.4f %d" % (elapsed, usage.ru_maxrss), file=sys.stderr)
sys.exit(os.waitstatus_to_exitcode(status))
' "$@"
}

authority=$base_work/authority
if [ ! -s "$authority/server.crt" ] || ! openssl x509 -checkend 3600 -noout -in "$authority/server.crt" >/dev/null; then
    say "making the test authority"
    rm -rf "$authority"
    sh "$top/tests/servers/make_test_ca.sh" "$authority" "Update Bench" >&2
fi

start_nginx() {  # release folder
    nginx_dir=$work/nginx
    rm -rf "$nginx_dir"
    mkdir -p "$nginx_dir/logs" "$nginx_dir/temp"
    http_port=$(free_port)
    https_port=$(free_port)
    local user_line=""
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
    ssl_certificate $authority/server.crt;
    ssl_certificate_key $authority/server.key;
    ssl_session_cache shared:bench:10m;
    server {
        listen 127.0.0.1:$http_port;
        listen 127.0.0.1:$https_port ssl;
        root $1;
        location / { }
    }
}
EOF
    nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/logs/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 100); do
        curl -s -o /dev/null "http://127.0.0.1:$http_port/" && return 0
        sleep 0.1
    done
    fail "nginx did not answer: $(cat "$nginx_dir/logs/error.log")"
}

run_curl() {  # scheme
    rm -rf "$curl_out"
    sync
    local figures
    figures=$(measured curl --parallel --parallel-max 48 --create-dirs --fail --no-progress-meter \
        --cacert "$authority/ca.crt" -K "$work/curl-$1.config" 2>&1 | tail -n 1) || fail "curl failed"
    local got
    got=$(find "$curl_out" -type f | wc -l)
    [ "$got" = "${#files[@]}" ] || fail "curl fetched $got of ${#files[@]} files ($figures)"
    echo "${figures%% *}"
}

run_updater() {  # scheme
    rm -rf "$game" "$work/home" "$work/config"
    mkdir -p "$game/bin" "$work/home" "$work/config"
    cp "$updater" "$game/bin/updater"
    find "$build" -name 'libqxdata_report_telvo.so*' -exec cp -P {} "$game/bin/" \; 2>/dev/null || true
    python3 "$top/tools/make_channels.py" cn_prod_Pelto "$game/bin/channels.ini"
    cp "$template/vellmark.version" "$game/"
    cp "$authority/ca.crt" "$game/ca-bundle.crt"
    sync
    local figures status=0
    # shellcheck disable=SC2086  # the wrapper is words
    # The analytics library's fallback addresses are placeholders that do not answer; at
    # 127.0.0.1 they are refused at once, so the run's end does not wait on them.
    figures=$(HOME=$work/home XDG_CONFIG_HOME=$work/config UPDATER_MESSAGEBOX_ANSWER=ok \
        QXDATA_REPORT_GET_FALLBACK=127.0.0.1 QXDATA_REPORT_POST_FALLBACK=127.0.0.1 \
        measured timeout "$limit" $wrap "$game/bin/updater" -noconfigwrite \
        -autoexec "Set launcher_versionServiceAddress 127.0.0.1:$service_port; Set launcher_versionServiceSecure 0" \
        2>&1 >"$work/updater.out" | tail -n 1) || status=$?
    if [ "$status" != 0 ] || [ -z "$figures" ]; then
        echo "--- last lines of $game/vellmark_update.log ---" >&2
        tail -n 5 "$game/vellmark_update.log" >&2 2>/dev/null || true
        fail "the updater ended with exit code $status ($figures)"
    fi
    echo "$figures"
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

def file_sha1(path):
    digest = hashlib.sha1()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(1 << 23), b""):
            digest.update(block)
    return digest.hexdigest()

for element in re.findall(r"<file [^>]*/>", text):
    attributes = dict(re.findall(r'(\w+)="([^"]*)"', element))
    path = attributes["path"]
    if "archive" in attributes:
        name = os.path.join(game, attributes["mod"], attributes["archive"] + "0.q5z")
        if name not in archives:
            archives[name] = zipfile.ZipFile(name) if os.path.exists(name) else None
        actual = None
        if archives[name] and path in archives[name].namelist():
            # Read in blocks: an entry may be larger than is wise to hold.
            digest = hashlib.sha1()
            with archives[name].open(path) as entry:
                for block in iter(lambda: entry.read(1 << 23), b""):
                    digest.update(block)
            actual = digest.hexdigest()
    else:
        target = os.path.join(game, path)
        actual = file_sha1(target) if os.path.isfile(target) else None
    if actual != attributes["hash"]:
        problems.append(path)
if not os.path.exists(os.path.join(game, "client_started")):
    problems.append("the game client was not started")
if problems:
    print("%d problem(s), first: %s" % (len(problems), problems[:3]), file=sys.stderr)
    sys.exit(1)
PY
}

# The fastest standard single-stream inflater on this machine: for each of gzip and igzip
# (where installed) the best of the runs of `-dc` on the file, output to /dev/null. Prints
# "<seconds> <tool>".
time_inflaters() {  # gzip file
    local tool best="" best_tool="" round seconds
    for tool in gzip igzip; do
        command -v "$tool" >/dev/null || continue
        for round in $(seq 1 "$runs"); do
            seconds=$(measured sh -c '"$1" -dc "$2" >/dev/null' inflater "$tool" "$1" 2>&1 >/dev/null |
                tail -n 1) || fail "$tool -dc $1 failed"
            seconds=${seconds%% *}
            say "  $tool -dc: $(printf '%.2f' "$seconds") s"
            if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $seconds < $best else 1)"; then
                best=$seconds
                best_tool=$tool
            fi
        done
    done
    echo "$best $best_tool"
}

results=$base_work/results.txt
mkdir -p "$base_work"
: >"$results"
for layout in $layouts; do
    work=$base_work
    [ "$layout" = download ] || work=$base_work/$layout
    mkdir -p "$work"
    release=$work/release
    template=$work/game-template
    game=$work/game
    curl_out=$work/curl-out
    say "[$layout] starting nginx on 127.0.0.1"
    start_nginx "$release"
    say "[$layout] building the release (reused when it exists) in $release"
    python3 "$top/bench/make_bench_release.py" --layout "$layout" --release "$release" --game "$template" \
        --scale "$scale" >&2
    mapfile -t files <"$release/host_files.txt"
    bytes=$(cd "$release" && xargs -d '\n' stat -c %s <host_files.txt | awk '{ s += $1 } END { printf "%.0f\n", s }')
    content=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["content_bytes"])' "$release/bench_release.json")
    say "[$layout] ${#files[@]} files, $((bytes / 1048576)) MiB as published (gzip files)"
    # The largest served file, or for an encrypted one the gzip form it decrypts to.
    largest=$(cd "$release" && xargs -d '\n' stat -c '%s %n' <host_files.txt | sort -n | tail -n 1 | cut -d' ' -f2-)
    floor_file=$release/$largest
    floor_note=""
    if [ "${largest%.aes}" != "$largest" ]; then
        digest=$(basename "${largest%.aes}")
        floor_file=$release/plain/$digest.gz
        [ -s "$floor_file" ] || fail "no gzip form of the encrypted $largest at $floor_file (remake the release)"
        floor_note=" (the gzip form the encrypted file decrypts to)"
    fi
    # Both sides read the release from the page cache.
    (cd "$release" && xargs -d '\n' cat <host_files.txt >/dev/null)
    cat "$floor_file" >/dev/null
    say "[$layout] timing the inflaters on $(basename "$floor_file")$floor_note, $(($(stat -c %s "$floor_file") / 1048576)) MiB"
    read -r inflate_time inflate_tool <<<"$(time_inflaters "$floor_file")"
    floor_size=$(stat -c %s "$floor_file")

    for scheme in $schemes; do
        case $scheme in
            http) host=http://127.0.0.1:$http_port ;;
            https) host=https://127.0.0.1:$https_port ;;
            *) fail "unknown scheme $scheme" ;;
        esac
        # The version reply names this scheme's host.
        python3 "$top/bench/make_bench_release.py" --layout "$layout" --release "$release" --game "$template" \
            --host "$host" --scale "$scale" >/dev/null
        : >"$work/curl-$scheme.config"
        for file in "${files[@]}"; do
            printf 'url = "%s/%s"\noutput = "%s/%s"\n' "$host" "$file" "$curl_out" "$file" >>"$work/curl-$scheme.config"
        done
        start_version_service
        best_curl=""
        best_updater=""
        peak=0
        for round in $(seq 1 "$runs"); do
            curl_time=$(run_curl "$scheme")
            say "[$layout $scheme] round $round: curl $(printf '%.2f' "$curl_time") s"
            read -r updater_time updater_peak <<<"$(run_updater "$scheme")"
            check_install
            say "[$layout $scheme] round $round: updater $(printf '%.2f' "$updater_time") s," \
                "peak $((updater_peak / 1024)) MiB (game folder checked)"
            best_curl=$(python3 -c "print(min(x for x in [$curl_time, ${best_curl:-$curl_time}]))")
            best_updater=$(python3 -c "print(min(x for x in [$updater_time, ${best_updater:-$updater_time}]))")
            [ "$updater_peak" -gt "$peak" ] && peak=$updater_peak
        done
        stop_pids "$service_pid"
        service_pid=""
        python3 - "$layout" "$scheme" "$best_updater" "$best_curl" "${#files[@]}" "$bytes" "$content" "$peak" \
            "$inflate_time" "$inflate_tool" "$floor_size" "$floor_note" <<'PY' | tee -a "$results"
import sys
layout, scheme = sys.argv[1], sys.argv[2]
updater, curl = float(sys.argv[3]), float(sys.argv[4])
count, size, content, peak = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
inflate, tool, floor_size, note = float(sys.argv[9]), sys.argv[10], int(sys.argv[11]), sys.argv[12]
floor = max(curl, inflate)
print("%s over %s: %d files, %.0f MiB of content in %.0f MiB of gzip files from nginx on 127.0.0.1, "
      "page cache warm, best of the runs" % (layout, scheme.upper(), count, content / 1048576, size / 1048576))
print("  updater (start to exit, empty game folder): %.2f s (%.0f MiB/s)" % (updater, size / 1048576 / updater))
print("  curl --parallel --parallel-max 48:          %.2f s (%.0f MiB/s)" % (curl, size / 1048576 / curl))
print("  %-43s %.2f s (fastest of gzip/igzip -dc on the largest file%s, %.0f MiB)"
      % (tool + " -dc > /dev/null:", inflate, note, floor_size / 1048576))
print("  floor (the larger of the two):             %.2f s (%s)" % (floor, "curl" if curl >= inflate else tool))
print("  ratio updater/floor: %.2f (goal <= 1.15)" % (updater / floor))
print("  ratio updater/curl: %.2f" % (updater / curl))
print("  updater peak resident memory (VmHWM, highest run): %.0f MiB (goal <= 256)" % (peak / 1024))
PY
    done
    stop_servers
done
# Memory is bounded whatever the files are: every release and scheme against one goal.
python3 - "$results" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
peaks, release = [], None
for line in lines:
    if " over " in line and not line.startswith(" "):
        release = line.split(":")[0]
    found = re.search(r"peak resident memory .*: (\d+) MiB", line)
    if found and release:
        peaks.append((release, int(found.group(1))))
if peaks:
    print("peak resident memory of the updater, every release timed:")
    for name, peak in peaks:
        print("  %-26s %4d MiB" % (name, peak))
    worst = max(peak for _, peak in peaks)
    print("  highest: %d MiB (goal <= 256): %s" % (worst, "met" if worst <= 256 else "NOT met"))
PY
say "figures also in $results"
