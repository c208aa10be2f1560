# Shared start of the whole-run benchmarks; sourced after `name` and `top` are set.
#   build_release_updater   builds the Release updater in $build (unless BENCH_NO_BUILD=1)
#                           and sets $updater
#   start_version_service   starts tests/servers/version_service.py on $release's script
#                           (extra arguments are passed on) and sets service_pid and
#                           service_port; the caller stops it
build=${BENCH_BUILD:-$top/build/bench}
runs=${BENCH_RUNS:-3}
scale=${BENCH_SCALE:-1}
limit=${BENCH_TIMEOUT:-900}
say() { printf '==> %s\n' "$*" >&2; }
fail() { printf '%s: %s\n' "$name" "$*" >&2; exit 1; }

build_release_updater() {
    mkdir -p "$work"
    if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
        say "building the Release updater in $build"
        { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVM_BUILD_TESTS=OFF &&
            cmake --build "$build" --target updater; } >"$work/build.log" 2>&1 ||
            fail "the build failed: $(grep -m 5 -E 'error|FAILED' "$work/build.log")"
    fi
    updater=$build/launcher/updater
    [ -x "$updater" ] || fail "no updater program at $updater"
}

start_version_service() {
    rm -f "$work/service.port"
    python3 "$top/tests/servers/version_service.py" --script "$release/version_service.json" \
        --port-file "$work/service.port" "$@" >"$work/service.out" 2>"$work/service.err" &
    service_pid=$!
    for _ in $(seq 1 100); do
        [ -s "$work/service.port" ] && break
        sleep 0.1
    done
    [ -s "$work/service.port" ] || fail "the version service did not start: $(cat "$work/service.err")"
    service_port=$(tr -d '\n' <"$work/service.port")
}
