# Shared start of the whole-run benchmarks; sourced after `name` and `top` are set.
#   build_release_updater   builds the Release updater in $build (unless BENCH_NO_BUILD=1)
#                           and sets $updater
#   build_release_target T  builds target T of the Release tree in $build (unless
#                           BENCH_NO_BUILD=1)
#   wait_for_port_file F W  waits until a stand-in wrote its port into F; W names it
#                           in the failure message
#   start_version_service   starts tests/servers/version_service.py on $release's script
#                           (extra arguments are passed on) and sets service_pid and
#                           service_port; the caller stops it
build=${BENCH_BUILD:-$top/build/bench}
runs=${BENCH_RUNS:-3}
scale=${BENCH_SCALE:-1}
limit=${BENCH_TIMEOUT:-900}
say() { printf '==> %s\n' "$*" >&2; }
fail() { printf '%s: %s\n' "$name" "$*" >&2; exit 1; }
# Stops the background processes given by pid and reaps them; gone ones are skipped.
stop_pids() {
    local pid
    for pid in "$@"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

build_release_target() {
    mkdir -p "$work"
    if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
        say "building $1 (Release) in $build"
        { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF &&
            cmake --build "$build" --target "$1"; } >"$work/build.log" 2>&1 ||
            fail "the build failed: $(grep -m 5 -E 'error|FAILED' "$work/build.log")"
    fi
}

wait_for_port_file() {
    for _ in $(seq 1 100); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    fail "the $2 did not start: $(cat "${1%.port}.err" 2>/dev/null)"
}

build_release_updater() {
    build_release_target updater
    updater=$build/launcher/updater
    [ -x "$updater" ] || fail "no updater program at $updater"
}

start_version_service() {
    rm -f "$work/service.port"
    python3 "$top/tests/servers/version_service.py" --script "$release/version_service.json" \
        --port-file "$work/service.port" "$@" >"$work/service.out" 2>"$work/service.err" &
    service_pid=$!
    wait_for_port_file "$work/service.port" "version service"
    service_port=$(tr -d '\n' <"$work/service.port")
}
